// What each binding file of vesquor._formats adds to the module; module.cpp calls these in order.
// Each returns -1 with an exception set on failure.
#pragma once

#include <Python.h>

namespace vesquor::py {

int add_pool_functions(PyObject* module);   // set_pool_threads, pool_threads
int add_executable_scan(PyObject* module);  // verify_executable, ExecutableScan
int add_data_scan(PyObject* module);        // DataScan, data_scan_rows
int add_layout_readers(PyObject* module);   // GgufReader, ggml_block_sizes, check_safetensors_layout
int add_pickle_analyser(PyObject* module);  // PickleAnalyser, pickle_import_lists
int add_mapped_guard(PyObject* module);     // MappedGuard

}  // namespace vesquor::py
