#pragma once

// The plug-in convention's kernel as the test modules written in C declare it:
// by import attributes, the way the plain C kit does. Declarations only, so a
// module imports just the functions it calls.

#include <stdint.h>

#define KERNEL(name) __attribute__((import_module("extism:host/env"), import_name(name)))
#define EXPORT(name) __attribute__((export_name(name)))

KERNEL("input_length") uint64_t extism_input_length(void);
KERNEL("input_load_u8") uint8_t extism_input_load_u8(uint64_t offset);
KERNEL("input_load_u64") uint64_t extism_input_load_u64(uint64_t offset);
KERNEL("alloc") uint64_t extism_alloc(uint64_t length);
KERNEL("length") uint64_t extism_length(uint64_t offset);
KERNEL("load_u8") uint8_t extism_load_u8(uint64_t offset);
KERNEL("load_u64") uint64_t extism_load_u64(uint64_t offset);
KERNEL("store_u8") void extism_store_u8(uint64_t offset, uint8_t value);
KERNEL("store_u64") void extism_store_u64(uint64_t offset, uint64_t value);
KERNEL("output_set") void extism_output_set(uint64_t offset, uint64_t length);
KERNEL("error_set") void extism_error_set(uint64_t offset);
