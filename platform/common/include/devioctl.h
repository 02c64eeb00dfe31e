// Device control code layout, shared by drivers and programs.
#pragma once

// Packs a device type, access, function and method into one 32-bit control code, and takes the
// type, access and method back out of it.
typedef unsigned int DEVICE_TYPE;

// The fields are not masked: a function above 0xfff spills into the access bits. Type 0x22,
// function 0x800, method 0 and access 0 give 0x222000.
#define CTL_CODE(DeviceType, Function, Method, Access)                                             \
    ((unsigned int)(DeviceType) << 16 | (unsigned int)(Access) << 14 |                             \
     (unsigned int)(Function) << 2 | (unsigned int)(Method))

#define DEVICE_TYPE_FROM_CTL_CODE(code) (((unsigned int)(code)&0xffff0000u) >> 16)
#define METHOD_FROM_CTL_CODE(code) ((unsigned int)(code)&3u)
#define ACCESS_FROM_CTL_CODE(code) (((unsigned int)(code)&0xc000u) >> 14)

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS (FILE_ANY_ACCESS)
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

#define FILE_DEVICE_UNKNOWN 0x00000022
