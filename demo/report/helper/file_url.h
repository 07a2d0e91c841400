#pragma once
#include <string>

// The office's URL for an absolute path.
std::string fileUrl(const std::string& path);
