using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("Tirzel")]
[assembly: AssemblyDescription("Motion-capture frames over UDP/IPv4: the .NET binding of libtirzel")]
// The tests reach the native records and the frame refill directly.
[assembly: InternalsVisibleTo("Tirzel.Tests")]
