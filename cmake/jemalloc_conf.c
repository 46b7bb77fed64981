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
 * jemalloc's default) go back to the system while the process is idle or steady.
 *
 * One arena and no per-thread caches: by default each few threads had an arena of their own
 * (four per core) and each thread a cache of freed objects, filled and emptied in batches. The
 * objects that outlive a burst (a link's records, a request's strings) were then spread over
 * partly used pages of every arena and size, 5 to 7 MB more pages than the objects needed in
 * a service of 45 threads, and the kernel counted those pages as resident one by one as they
 * were written: resident memory crept up by 4 to 20 MB an hour for hours without the heap
 * growing. With one arena and no caches the objects pack into the pages that exist. The
 * service's hot paths take their packet buffers from the frame pool (its own per-thread
 * caches), not from here, so the shared arena's lock is not on the way of each packet. */
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,muzzy_decay_ms:0,narenas:1,tcache:false";
