#pragma once
// Waveform-similarity overlap-add: 40 ms Hann windows at half-window hops; each new frame
// starts where the source best continues what is already in the output, searched 8 ms
// either side of the nominal position.
#include <vector>

namespace kavro {

// Finds the frame start for one hop. The correlation of every candidate is estimated by
// FFT; the few candidates whose estimate lies within the estimate's error bound of the best
// are then scored exactly, in order, so the chosen start is the one a plain loop over
// every candidate would choose.
class TWsolaSearch {
 public:
  TWsolaSearch(const std::vector<float>& src, int halfWindow, int radius);
  ~TWsolaSearch();
  TWsolaSearch(const TWsolaSearch&) = delete;
  TWsolaSearch& operator=(const TWsolaSearch&) = delete;

  // `outHalf` holds the half window of output that the new frame will overlap.
  long long BestStart(long long nominal, const float* outHalf);

 private:
  double ExactScore(long long candidate, const float* outHalf) const;

  const std::vector<float>& FSrc;
  int FHalf;
  int FRadius;
  int FSize;  // FFT length
  double* FSrcBuf;
  double* FOutBuf;
  void* FSrcSpec;
  void* FOutSpec;
  void* FForward;
  void* FBackward;
  std::vector<double> FApprox;
};

}  // namespace kavro
