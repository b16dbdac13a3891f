#pragma once

namespace kavro {

// Keeps freed memory in the process instead of handing it back to the kernel at once:
// a first touch of a fresh page costs about 15 us here, so a 200 KB WAV per request, or a
// 30 MB index text every few seconds, would otherwise fault in anew every time.
// Executables call it once at start.
void TuneMemoryAllocator();

}  // namespace kavro
