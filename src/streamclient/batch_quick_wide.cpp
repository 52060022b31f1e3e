// The quick path's core for x86-64-v3 processors (AVX2, BMI1 and 2, POPCNT): this file alone is
// built for them (see CMakeLists.txt), and its core runs only where the processor has them.

#include "streamclient/batch_quick_kernel.h"

namespace streamclient::batch {

const QuickPath kWideQuickPath{findMarks, readEvents};

}  // namespace streamclient::batch
