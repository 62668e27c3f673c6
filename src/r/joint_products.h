// The data products of one joint fit, formed once and shared by its
// B-steps and residuals: x~, y~, G and H (path/gram.h) and the column store
// of P's and x~'s columns (path/engine.h), which change with neither Omega
// nor the coefficients.  kelvora_joint_products() makes them behind an
// external pointer (joint_entry.cpp); kelvora_fit_path() takes that pointer
// as its `products` (fit_entry.cpp).
//
// Entries include it after R's headers' defines.
#ifndef KELVORA_R_JOINT_PRODUCTS_H
#define KELVORA_R_JOINT_PRODUCTS_H

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <Rinternals.h>

#include "path/engine.h"
#include "path/gram.h"

namespace kelvora {

struct JointProducts {
  Gram gram;
  ColumnStore columns;
  SparseX sparse;  // x's slots, when x is sparse (gram.sparse points here)
  bool ready = false;  // filled: the products are whole
};

// The products behind an external pointer made by kelvora_joint_products(),
// or an R error when it is not one, was released, or was never filled.
JointProducts *joint_products(SEXP handle);

}  // namespace kelvora

#endif
