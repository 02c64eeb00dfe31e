// The kernel-mode header of a function driver: everything is in wdm.h here.
#pragma once

#include <wdm.h>
