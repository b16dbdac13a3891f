#pragma once

namespace kavro {

// Keeps freed blocks up to 32 MB in the process instead of handing them back to the kernel
// at once: a first touch of a fresh page costs about 15 us here, so a WAV per request would
// otherwise fault in anew every time. Larger blocks (big request bodies) are mapped on their
// own and go back as soon as they are freed. What stays free goes back to the kernel every
// few seconds, and at most eight arenas keep up to 8 MB each at their top (where no trim
// reaches) so that a burst of large answers does not stay resident. Executables call it
// once at start.
void TuneMemoryAllocator();
// Hands free memory back to the kernel, after a burst of large requests.
void ReturnFreeMemory();
// Lets the process keep as many connections and files open as the system allows.
void RaiseOpenFileLimit();

}  // namespace kavro
