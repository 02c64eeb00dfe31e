// Extensions of the framework the programs' precompiled header includes.
#pragma once

#include <afxdlgs.h>
#include <afxwin.h>
