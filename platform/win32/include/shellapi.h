// Shell functions the programs use: splitting a command line (declared with kernel32's
// calls in winbase.h, as the result is freed with LocalFree).
#pragma once

#include <winbase.h>
