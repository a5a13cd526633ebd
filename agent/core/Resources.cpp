/*
 * Searches the resource table linearly, by numeric id or by path, stopping at the entry whose name
 * is null.
 */
#include "agent/core/Resources.h"

const EmbeddedResource* FindResourceById(int id)
{
    // Ids of 0 or below are refused, because entries without a leading number carry id 0.
    if (id <= 0) return nullptr;
    for (const EmbeddedResource* r = kEmbeddedResources; r->name; ++r) {
        if (r->id == id) return r;
    }
    return nullptr;
}

const EmbeddedResource* FindResourceByName(std::string_view name)
{
    for (const EmbeddedResource* r = kEmbeddedResources; r->name; ++r) {
        if (name == r->name) return r;
    }
    return nullptr;
}
