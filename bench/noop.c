/* The floor for bench/generator.R: a .C entry with the generator's
 * arguments that does nothing, so that timing it measures what .C and the
 * zero matrix cost by themselves.  Built by the benchmark into its own
 * shared object; the package does not carry it. */
void noop_sfgen(int *n_init, int *n_nodes, int *adj) {
  (void) n_init;
  (void) n_nodes;
  (void) adj;
}
