#pragma once
// A block of loopback ports that no other test process running at the same time holds: block
// i of `blocks` (first + i * size ... + size - 1), claimed by a lock file in the temporary
// folder that is held until the process ends. The same process always gets the same block.
namespace kavro::test {

int PortBlock(int first, int size, int blocks);

}  // namespace kavro::test
