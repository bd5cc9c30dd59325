// Version of the ts_file_source headers and of the plug-in built with them.
// A host can test it at compile time; the plug-in's soname carries the major.
#pragma once

#define TS_FILE_SOURCE_VERSION_MAJOR 1
#define TS_FILE_SOURCE_VERSION_MINOR 0
#define TS_FILE_SOURCE_VERSION_PATCH 0
#define TS_FILE_SOURCE_VERSION "1.0.0"
