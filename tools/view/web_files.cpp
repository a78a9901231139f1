/*
 * Turns a request path into the bytes and Content-Type of one file below a fixed root. Read checks
 * the path as text, resolves links on disk, compares the outcome with the root, and only then
 * opens the file. The type is looked up from the requested name, whatever file a link leads to.
 */
#include "web_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>

namespace view {
namespace {

// Every segment of an absolute path is a plain name: no NUL, no "." or "..".
bool PlainPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
    std::size_t start = 1;
    // The bound takes in size(), so a path ending in "/" yields a last, empty segment. Empty
    // segments pass, as in "/a//b"; "/a/.." fails at its second one.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string Resolved(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Reads a regular file; a pipe is opened without waiting for a writer and then refused.
bool ReadRegularFile(const std::string& path, std::string* content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok) {
        content->resize(static_cast<std::size_t>(info.st_size));
        std::size_t got = 0;
        // Starting at 1 lets an empty file, which never enters the loop, count as read. A file
        // that shrinks after fstat ends on 0 and is cut to what came; a growing one is read to its
        // first size.
        ssize_t n = 1;
        while (got < content->size() && (n = ::read(fd, &(*content)[got], content->size() - got)) > 0)
            got += static_cast<std::size_t>(n);
        content->resize(got);
        ok = n >= 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::string WebFileType(const std::string& name) {
    // Text carries its charset, so that no browser guesses it.
    static const std::map<std::string, std::string> types = {
        {"html", "text/html; charset=utf-8"},
        {"js", "application/javascript; charset=utf-8"},
        {"mjs", "application/javascript; charset=utf-8"},
        {"css", "text/css"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"wasm", "application/wasm"},
    };
    std::size_t slash = name.rfind('/');
    std::size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
    auto found = types.find(name.substr(dot + 1));
    return found == types.end() ? "application/octet-stream" : found->second;
}

WebFiles::WebFiles(const std::string& folder) : root(folder.empty() ? std::string() : Resolved(folder)) {}

bool WebFiles::Read(const std::string& requestPath, std::string* content, std::string* type) const {
    if (root.empty() || !PlainPath(requestPath)) return false;
    std::string name = requestPath.back() == '/' ? requestPath + "index.html" : requestPath;
    // A missing file resolves to "", which fails the test below. The slash in that test keeps out
    // siblings: root "/srv/web" does not match "/srv/web2/a".
    std::string file = Resolved(root + name);
    // Links are followed only as far as the folder reaches.
    if (file.compare(0, root.size() + 1, root + "/") != 0) return false;
    if (!ReadRegularFile(file, content)) return false;
    *type = WebFileType(name);
    return true;
}

}  // namespace view
