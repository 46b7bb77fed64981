/* jemalloc's settings for the programs that carry packets (cmake/allocator.cmake links this
 * file into each of them). jemalloc reads this string at its start, before the environment's
 * MALLOC_CONF, which therefore still wins for any setting it names.
 *
 * A service runs for weeks, and most of its threads allocate in bursts (a flow, a link made,
 * a request) and then wait. jemalloc purges the pages freed in an arena only when that arena
 * is used again, so the pages of a burst stayed resident for good once its threads went
 * quiet, and pages purged lazily (MADV_FREE, "muzzy") still count as resident until the
 * kernel needs them. One background thread purges every arena on time instead, and muzzy
 * pages are returned at once: pages freed and not used again for about 10 s (the dirty decay,
 * jemalloc's default) go back to the system while the process is idle or steady. */
const char* malloc_conf = "background_thread:true,max_background_threads:1,muzzy_decay_ms:0";
