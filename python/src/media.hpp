#pragma once
// convert_file, load and save: files through the media layer.

#include <pybind11/pybind11.h>

void addMediaFunctions(pybind11::module_& m);
