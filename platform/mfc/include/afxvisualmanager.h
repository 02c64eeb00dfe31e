// The visual managers of the start-up services.
#pragma once

#include <afxcontrolbars.h>
