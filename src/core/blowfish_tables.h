#pragma once
// Blowfish's initial P-array and S-boxes (see blowfish_tables.cpp).

#include <cstdint>

constexpr int BLOWFISH_ROUNDS = 16;

extern const uint32_t blowfish_initial_p[BLOWFISH_ROUNDS + 2];
extern const uint32_t blowfish_initial_s[4][256];
