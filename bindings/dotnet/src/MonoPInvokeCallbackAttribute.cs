// Ahead-of-time compilers (IL2CPP, Mono's full AOT) make a native entry
// point for each static method that carries an attribute of this name, so
// that native threads can call it.  Compiled inside a game engine that
// declares its own (AOT.MonoPInvokeCallbackAttribute), the files that use
// it import that one instead.
#if !UNITY_5_3_OR_NEWER
using System;

namespace Tirzel
{
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type) { DelegateType = type; }

        public Type DelegateType { get; private set; }
    }
}
#endif
