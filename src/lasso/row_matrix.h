// Row-pointer matrices: m[i][j] is element (i, j), the rows end to end in
// one block, so that a row is a plain array and the whole matrix one more.
// The coordinate-descent core keeps its matrices so.  They are also exported
// for native callers of the library with C linkage, which is why the export
// list (kelvora.h) includes this header rather than the core including the
// export list.  No R header.
#ifndef KELVORA_ROW_MATRIX_H
#define KELVORA_ROW_MATRIX_H

extern "C" {

// A null pointer, with nothing kept, when rows < 1, cols < 0, rows * cols >
// INT_MAX or memory runs out.
double **make_mat(int rows, int cols);
// Releases what make_mat returned; a null m is left alone.
void delete_mat(double **m);
}

#endif
