# Lays out the page's files in one folder, as the viewer serves them and as
# they are installed: the page's own files, and the few three.js modules it
# imports, taken from the node_modules that `npm ci` filled.
#   cmake -DSOURCE=web -DMODULES=node_modules -DOUT=web-out -P stage_web.cmake
foreach(var SOURCE MODULES OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stage_web.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUT}")
file(COPY "${SOURCE}/index.html" "${SOURCE}/style.css" DESTINATION "${OUT}")
file(COPY "${SOURCE}/app" DESTINATION "${OUT}")
set(three "${MODULES}/three")
file(COPY "${three}/build/three.module.js" "${three}/build/three.core.js" "${three}/LICENSE"
     DESTINATION "${OUT}/vendor/three/build")
file(COPY "${three}/examples/jsm/controls/OrbitControls.js" DESTINATION "${OUT}/vendor/three/examples/jsm/controls")
file(COPY "${three}/examples/jsm/renderers/CSS2DRenderer.js" DESTINATION "${OUT}/vendor/three/examples/jsm/renderers")
file(TOUCH "${OUT}/.staged")
