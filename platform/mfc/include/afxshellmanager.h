// The shell manager of the start-up services.
#pragma once

#include <afxcontrolbars.h>
