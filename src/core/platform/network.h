#pragma once
#include <string>
#include <vector>

namespace kavro {

// Every IPv4 address of the machine's interfaces, as dotted text. Raises on failure.
std::vector<std::string> LocalIPv4Addresses();

}  // namespace kavro
