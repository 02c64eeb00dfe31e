// Device control codes and the I/O information records user mode sees.
#pragma once

#include <devioctl.h>
#include <winbase.h>
