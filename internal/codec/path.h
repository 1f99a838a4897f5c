// Slash-separated paths with the rules of Go's path package (path.Clean,
// Base, Dir, Join, Split): the names of archives, repositories, remote
// files and, on this system, local files. Every function is lexical: none
// looks at a file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo::codec {

// The shortest path that names the same place: repeated "/" collapsed, "."
// elements dropped, ".." removed with the element before it (and at the
// root of a rooted path); a trailing "/" is dropped unless the path is "/".
// The empty path gives ".".
std::string pathClean(std::string_view p);

// The last element: trailing "/" ignored; "" gives "." and a path of "/"
// only gives "/".
std::string pathBase(std::string_view p);

// All but the last element, cleaned: "a/b" gives "a", "b" gives ".", "/b"
// and "/" give "/".
std::string pathDir(std::string_view p);

// The elements that are not empty joined with "/" and cleaned; "" when all
// are empty.
std::string pathJoin(std::initializer_list<std::string_view> elems);
inline std::string pathJoin(std::string_view a, std::string_view b) { return pathJoin({a, b}); }

// The path cut after its last "/": the directory (with that "/", empty when
// there is none) and the file name. The parts point into p.
std::pair<std::string_view, std::string_view> pathSplit(std::string_view p);

}  // namespace kelvo::codec
