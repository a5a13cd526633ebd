#include "agent/controls/ResourceImage.h"

#include "agent/core/Resources.h"

#include <wx/log.h>
#include <wx/mstream.h>

void EnsureImageHandlers()
{
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_GIF)) wxImage::AddHandler(new wxGIFHandler);
}

wxImage ImageFromBytes(const void* data, std::size_t size)
{
    EnsureImageHandlers();
    if (!data || size == 0) return {};
    wxMemoryInputStream stream(data, size);
    // Data that is not an image is an answer here, not an error for the user to see.
    wxLogNull quiet;
    wxImage image;
    if (!image.LoadFile(stream, wxBITMAP_TYPE_ANY)) return {};
    return image;
}

wxImage LoadResourceImage(int id)
{
    const EmbeddedResource* r = FindResourceById(id);
    if (!r) return {};
    return ImageFromBytes(r->data, r->size);
}
