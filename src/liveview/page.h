#pragma once
// The live view's page: one HTML document with its style and script inline, so that it works
// with no other file and no network (page.html, embedded at build time). It asks for /status.json
// and for the images twice a second.

#include <string_view>

namespace liveview {

std::string_view livePage();

}  // namespace liveview
