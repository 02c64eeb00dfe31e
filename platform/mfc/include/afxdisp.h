// Automation support: the programs include it; control containers need nothing further here.
#pragma once

#include <afxwin.h>
