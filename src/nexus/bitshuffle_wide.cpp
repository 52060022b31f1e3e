// The bit transpose for x86-64-v3 processors (AVX2): this file alone is built for them (see
// CMakeLists.txt), and its code runs only where the processor has them.

#include "nexus/bitshuffle_kernel.h"

namespace nexus::bitshuffle {

const Transpose kWideTranspose = transposeBlock;

}  // namespace nexus::bitshuffle
