// The page's files: only regular files inside the web folder are served.
// A request path with a NUL, a "." or ".." segment, a link that leads out
// of the folder, a folder, a pipe or a device is not found.  The type comes
// from the name that was asked for, so "/index.html%00.js" cannot make a
// page pass for a script.
#pragma once

#include <string>

namespace view {

class WebFiles {
public:
    // The folder is resolved once; "" or a missing folder serves nothing.
    explicit WebFiles(const std::string& folder);

    // Fills *content and *type with the file a request path names; false
    // when there is no such regular file inside the folder.
    bool Read(const std::string& requestPath, std::string* content, std::string* type) const;

private:
    std::string root;  // the folder with every link resolved; "" if none
};

// The Content-Type for a file name, by its extension.
std::string WebFileType(const std::string& name);

}  // namespace view
