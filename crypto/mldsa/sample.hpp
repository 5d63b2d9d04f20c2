#pragma once
// The samplers of FIPS 204: ExpandA (RejNTTPoly), ExpandS (RejBoundedPoly),
// ExpandMask and SampleInBall.

#include <cstdint>
#include <span>

#include "crypto/mldsa/poly.hpp"

namespace quorvel::crypto::mldsa {

// Entry (row, column) of the matrix A in NTT form, from rho.
void sample_matrix_entry(Poly& out, std::span<const std::uint8_t, 32> rho, int row, int column);
// Coefficients in [-eta, eta] from rho' (64 bytes) and the index r.
void sample_bounded(Poly& out, std::span<const std::uint8_t, 64> rho_prime, std::uint16_t r);
// Coefficients in (-gamma1, gamma1] from rho'' (64 bytes) and kappa + r.
void sample_mask(Poly& out, std::span<const std::uint8_t, 64> rho_pp, std::uint16_t index);
// Four of each at once (four SHAKE streams in one permutation).
void sample_matrix_entries_x4(Poly* const out[4], std::span<const std::uint8_t, 32> rho, const int rows[4],
                              const int columns[4]);
void sample_bounded_x4(Poly* const out[4], std::span<const std::uint8_t, 64> rho_prime, const std::uint16_t r[4]);
void sample_mask_x4(Poly* const out[4], std::span<const std::uint8_t, 64> rho_pp, const std::uint16_t index[4]);

// tau coefficients +-1, the rest 0, from the commitment hash c~.
void sample_in_ball(Poly& out, std::span<const std::uint8_t> c_tilde);

}  // namespace quorvel::crypto::mldsa
