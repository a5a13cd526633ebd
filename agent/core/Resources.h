#pragma once
// The files of resources/ compiled into the program: images (bitmaps, icons, animations) found by
// their numeric id, the leading digits of their file name, and the string table's files by name.

#include <cstddef>
#include <string_view>

struct EmbeddedResource {
    const char* name; // the path below resources/, "strings/en.txt"
    int id;           // the file name's leading number, 0 when it has none
    const unsigned char* data;
    std::size_t size;
};

// Ends with an entry whose name is null.
extern const EmbeddedResource kEmbeddedResources[];

// Null when there is no such resource.
const EmbeddedResource* FindResourceById(int id);
const EmbeddedResource* FindResourceByName(std::string_view name);
