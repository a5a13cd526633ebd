#pragma once
// The images compiled into the program, found by their numeric id.

#include <wx/image.h>

#include <cstddef>

// Registers the PNG and GIF readers once; every loader here calls it.
void EnsureImageHandlers();

// An invalid image when the id is unknown or its bytes do not decode.
wxImage LoadResourceImage(int id);

// Any image format wx reads, from bytes.
wxImage ImageFromBytes(const void* data, std::size_t size);
