//! The bridge's allocator: the system allocator, with the bytes the bridge
//! holds counted, so that the validator can keep what one call's patterns
//! hold within a budget (it reads the count before and after compiling or
//! searching, and the difference is what that pattern came to hold).
//!
//! Blocks of `MAPPED` bytes or more (programs, the compilers' growing
//! vectors, the automata's tables and sparse sets: nearly all a heavy pattern
//! holds) are mappings of the bridge's own. From malloc they would come from
//! the calling thread's arena, where glibc keeps freed memory once its mmap
//! threshold has risen (the first large free raises it): every thread that
//! ever validated with heavy patterns would keep about the budget. Freed
//! mapped blocks are kept in one pool for the blocks asked for next (each
//! program's compiler frees what the next one asks for again, and a pattern
//! released for another frees what that one asks for: faulting those pages
//! in anew would cost a third of the compiling), and `release` unmaps the
//! pool when a validation's patterns are gone, all but what the last calls'
//! patterns needed when that is small (see `SMALL`).

use std::alloc::{GlobalAlloc, Layout, System};
use std::sync::atomic::{AtomicUsize, Ordering::Relaxed};
use std::sync::{Mutex, MutexGuard};

pub struct Counted;

/// The engine is used by one thread at a time (the validator runs under the
/// interpreter lock) and only differences are read, so a relaxed load and
/// store do: a thread-local counter would cost a call into the dynamic
/// loader on every allocation, an atomic add a locked instruction.
static HELD: AtomicUsize = AtomicUsize::new(0);

/// The bytes the bridge holds, modulo 2^64.
pub fn held() -> usize {
    HELD.load(Relaxed)
}

#[inline]
fn count(added: usize, freed: usize) {
    HELD.store(HELD.load(Relaxed).wrapping_add(added).wrapping_sub(freed), Relaxed);
}

/// Blocks asked for with this size or more are mapped...
const MAPPED: usize = 64 << 10;
/// ...with their length (whole pages) in front of them, in this many bytes,
/// as long as that keeps them aligned.
const HEADER: usize = 16;
/// The most runs the pool keeps; how far it may lift what the blocks and the
/// pool hold together above the blocks' peak (see `Pool`); what it keeps
/// from one validation to the next at least (a schema's ordinary patterns
/// take a few MiB: mapping and faulting them in anew for every call would
/// cost more than their validation).
const SLOTS: usize = 256;
const SLACK: usize = 16 << 20;
const KEPT: usize = 8 << 20;
/// The most it keeps from one validation to the next: the largest peak of
/// the last `RECENT` calls whose blocks peaked past `KEPT` but within
/// `SMALL`, with the room above it, so that a schema with a large pattern
/// (a counted repetition of a Unicode class takes 17 to 32 MiB) finds its
/// pages at hand when it is used again, or when such schemas take turns; a
/// call past it (several heavy patterns, 100 MiB and more) leaves `KEPT`,
/// as the calls before it no longer tell what comes next. One pool serves
/// the process, whatever its threads: an idle process keeps at most
/// `SMALL`.
const SMALL: usize = 40 << 20;
const RECENT: usize = 8;
/// The most mappings the kept pages come in: gathering moves each piece of
/// a mapping on its own and the moved pieces stay mappings of their own, so
/// the shortest pieces past these are unmapped rather than kept.
const PIECES: usize = 64;
/// The most places where a mapping of the pool's may end that it keeps
/// (see `Pool::edges`).
const EDGES: usize = 2048;
/// The most ranges it failed to unmap that it tries again at each release.
const STALE: usize = 16;

#[cfg(all(target_os = "linux",
          any(target_arch = "x86_64", target_arch = "aarch64", target_arch = "x86", target_arch = "arm",
              target_arch = "riscv64", target_arch = "powerpc64", target_arch = "s390x")))]
mod pages {
    use std::os::raw::{c_int, c_long, c_void};
    use std::sync::atomic::{AtomicUsize, Ordering::Relaxed};

    extern "C" {
        fn mmap(addr: *mut c_void, len: usize, prot: c_int, flags: c_int, fd: c_int, offset: c_long) -> *mut c_void;
        fn munmap(addr: *mut c_void, len: usize) -> c_int;
        fn mremap(old: *mut c_void, old_len: usize, new_len: usize, flags: c_int, ...) -> *mut c_void;
        fn madvise(addr: *mut c_void, len: usize, advice: c_int) -> c_int;
        fn sysconf(name: c_int) -> c_long;
    }

    const PROT_READ_WRITE: c_int = 1 | 2;
    const MAP_PRIVATE_ANONYMOUS: c_int = 0x02 | 0x20;
    const MREMAP_MAYMOVE: c_int = 1;
    const MREMAP_FIXED: c_int = 2;
    const MADV_DONTNEED: c_int = 4;
    const SC_PAGESIZE: c_int = 30;
    const FAILED: usize = !0;

    pub const ENABLED: bool = true;

    static PAGE: AtomicUsize = AtomicUsize::new(0);

    /// `size` rounded up to whole pages.
    pub fn round(size: usize) -> usize {
        let mut page = PAGE.load(Relaxed);
        if page == 0 {
            page = match unsafe { sysconf(SC_PAGESIZE) } {
                p if p > 0 && (p as usize).is_power_of_two() => p as usize,
                _ => 4096,
            };
            PAGE.store(page, Relaxed);
        }
        size.checked_add(page - 1).map_or(usize::MAX & !(page - 1), |s| s & !(page - 1))
    }

    /// Zeroed pages, untouched until used; 0 when none are left.
    pub unsafe fn map(len: usize) -> usize {
        match mmap(std::ptr::null_mut(), len, PROT_READ_WRITE, MAP_PRIVATE_ANONYMOUS, -1, 0) as usize {
            FAILED => 0,
            p => p,
        }
    }

    /// False when it fails (splitting a mapping past the process's limit on
    /// their number): nothing is unmapped then.
    pub unsafe fn unmap(addr: usize, len: usize) -> bool {
        munmap(addr as *mut c_void, len) == 0
    }

    /// Gives the pages' memory back while they stay mapped (a failure leaves
    /// them as they were).
    pub unsafe fn discard(addr: usize, len: usize) {
        madvise(addr as *mut c_void, len, MADV_DONTNEED);
    }

    /// Moves the pages rather than copying them; 0 when that fails (the old
    /// mapping is then left as it was, on every kernel: a move it chooses
    /// the place of unmaps nothing first).
    pub unsafe fn remap(addr: usize, old: usize, new: usize) -> usize {
        match mremap(addr as *mut c_void, old, new, MREMAP_MAYMOVE) as usize {
            FAILED => 0,
            p => p,
        }
    }

    /// Moves the pages of `len` bytes at `addr` to `to`, in place of what
    /// was mapped there; false when that fails. The source must lie within
    /// one mapping: before Linux 6.17 a move of more fails, and after
    /// unmapping the destination; from 6.17 on it may move some of the
    /// mappings and fail. Within one mapping, a failed move leaves the
    /// source as it was; the destination may have been unmapped, and then
    /// taken by another thread's mapping.
    pub unsafe fn move_to(addr: usize, len: usize, to: usize) -> bool {
        mremap(addr as *mut c_void, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, to as *mut c_void) as usize == to
    }
}

#[cfg(not(all(target_os = "linux",
              any(target_arch = "x86_64", target_arch = "aarch64", target_arch = "x86", target_arch = "arm",
                  target_arch = "riscv64", target_arch = "powerpc64", target_arch = "s390x"))))]
mod pages {
    // Elsewhere every block comes from the system allocator.
    pub const ENABLED: bool = false;
    pub fn round(size: usize) -> usize {
        size
    }
    pub unsafe fn map(_: usize) -> usize {
        0
    }
    pub unsafe fn unmap(_: usize, _: usize) -> bool {
        true
    }
    pub unsafe fn discard(_: usize, _: usize) {}
    pub unsafe fn remap(_: usize, _: usize, _: usize) -> usize {
        0
    }
    pub unsafe fn move_to(_: usize, _: usize, _: usize) -> bool {
        false
    }
}

#[inline]
fn mapped(size: usize, align: usize) -> bool {
    pages::ENABLED && size >= MAPPED && align <= HEADER
}

/// The mapped blocks: what is handed out (`live`), and the freed runs of
/// pages kept for reuse, (address, length), adjacent runs joined.
///
/// The pool never lifts what the blocks and the pool hold together more than
/// `SLACK` above the most the blocks held since the last release, or what
/// the pool kept then if more: a freed run is kept only within that, and
/// fresh pages that would pass it push runs out. What the validator's budget
/// counts thus bounds the pool too; the room above the peak spares the runs
/// the next blocks take when a block is mapped past it (without it, a schema
/// of many heavy patterns faulted half as many pages again).
struct Pool {
    runs: [(usize, usize); SLOTS],
    len: usize,
    bytes: usize,
    live: usize,
    peak: usize,
    kept: usize,
    /// The blocks' peaks of the last calls past `KEPT` and within `SMALL`,
    /// 0 for none; the next place to write one.
    recent: [usize; RECENT],
    next: usize,
    /// Where a mapping of the pool's may begin or end, sorted: the ends of
    /// every mapping it made and of every piece it moved, dropped once the
    /// pages on both sides are gone. Runs are joined by address, so a run
    /// may span several mappings (moved pieces never merge with their
    /// neighbours), and a move must not (see `pages::move_to`): gathering
    /// moves each piece between these on its own. `lost` when one did not
    /// fit: nothing is moved or kept then, until the pool holds nothing.
    edges: [usize; EDGES],
    n_edges: usize,
    lost: bool,
    /// Ranges of the pool's it failed to unmap, their memory given back.
    stale: [(usize, usize); STALE],
    n_stale: usize,
    /// The bytes of fresh pages blocks took, all told.
    #[cfg(test)]
    fresh: usize,
}

static POOL: Mutex<Pool> = Mutex::new(Pool {
    runs: [(0, 0); SLOTS],
    len: 0,
    bytes: 0,
    live: 0,
    peak: 0,
    kept: 0,
    recent: [0; RECENT],
    next: 0,
    edges: [0; EDGES],
    n_edges: 0,
    lost: false,
    stale: [(0, 0); STALE],
    n_stale: 0,
    #[cfg(test)]
    fresh: 0,
});

fn pool() -> MutexGuard<'static, Pool> {
    POOL.lock().unwrap_or_else(|e| e.into_inner())
}

impl Pool {
    fn remove(&mut self, i: usize) -> (usize, usize) {
        let run = self.runs[i];
        self.len -= 1;
        self.runs[i] = self.runs[self.len];
        self.bytes -= run.1;
        run
    }

    fn find(&self, f: impl Fn(&(usize, usize)) -> bool) -> Option<usize> {
        self.runs[..self.len].iter().position(f)
    }

    /// A block of `len` bytes from the shortest run that holds it.
    unsafe fn take(&mut self, len: usize) -> Option<(usize, usize)> {
        let runs = &self.runs[..self.len];
        let i = (0..runs.len()).filter(|&i| runs[i].1 >= len).min_by_key(|&i| runs[i].1)?;
        let run = self.remove(i);
        Some(self.hand_out(run, len))
    }

    /// What the blocks and the pool may hold together.
    fn bound(&self) -> usize {
        self.peak.max(self.kept) + SLACK
    }

    /// A block handed out, cut to `len` bytes: its tail goes back when that
    /// is a block's worth.
    unsafe fn cut(&mut self, block: (usize, usize), len: usize) -> (usize, usize) {
        if block.1 - len >= MAPPED {
            self.put(block.0 + len, block.1 - len);
            (block.0, len)
        } else {
            block
        }
    }

    /// Fresh pages for a block; 0 when none could be mapped.
    unsafe fn map(&mut self, len: usize) -> usize {
        let addr = pages::map(len);
        if addr != 0 {
            self.made(addr, len);
            self.grown(len);
        }
        addr
    }

    /// Unmaps pages of the pool's. Where that fails (a split past the
    /// process's limit of mappings), their memory goes back and the range
    /// stays mapped, never handed out again, to be unmapped at a release.
    unsafe fn unmap(&mut self, addr: usize, len: usize) {
        if !pages::unmap(addr, len) {
            pages::discard(addr, len);
            if self.n_stale < STALE {
                self.stale[self.n_stale] = (addr, len);
                self.n_stale += 1;
            }
        }
        self.gone(addr, len);
    }

    /// The first edge past `addr` (or at it, when `at` is true).
    fn edge(&self, addr: usize, at: bool) -> usize {
        self.edges[..self.n_edges].partition_point(|&e| e < addr || (!at && e == addr))
    }

    /// A mapping of `len` bytes was made at `addr`, or pages moved there.
    fn made(&mut self, addr: usize, len: usize) {
        for e in [addr, addr + len] {
            let i = self.edge(e, true);
            if i < self.n_edges && self.edges[i] == e {
                continue;
            }
            if self.n_edges == EDGES {
                self.lost = true;
                continue;
            }
            self.edges.copy_within(i..self.n_edges, i + 1);
            self.edges[i] = e;
            self.n_edges += 1;
        }
    }

    /// The pool no longer holds the pages of `len` bytes at `addr`: no run
    /// will reach into them, nor past them, until a mapping made there
    /// marks its ends anew.
    fn gone(&mut self, addr: usize, len: usize) {
        let (i, j) = (self.edge(addr, true), self.edge(addr + len, false));
        self.edges.copy_within(j..self.n_edges, i);
        self.n_edges -= j - i;
    }

    /// A run out of the pool handed out as a block of `len` bytes (or a
    /// block grown by it to that), its tail back when that is a block's worth.
    unsafe fn hand_out(&mut self, run: (usize, usize), len: usize) -> (usize, usize) {
        let taken = if run.1 - len >= MAPPED { len } else { run.1 };
        self.live += taken;
        self.peak = self.peak.max(self.live);
        if taken < run.1 {
            self.keep_run(run.0 + taken, run.1 - taken);
        }
        (run.0, taken)
    }

    /// Blocks handed out took `len` more bytes of fresh pages.
    unsafe fn grown(&mut self, len: usize) {
        #[cfg(test)]
        {
            self.fresh += len;
        }
        self.live += len;
        self.peak = self.peak.max(self.live);
        while self.len > 0 && self.live + self.bytes > self.bound() {
            let (addr, len) = self.remove(self.len - 1);
            self.unmap(addr, len);
        }
    }

    /// A block given back.
    unsafe fn put(&mut self, addr: usize, len: usize) {
        self.live -= len;
        self.keep_run(addr, len);
    }

    /// Free pages into the pool, joined with the runs beside them.
    unsafe fn keep_run(&mut self, mut addr: usize, mut len: usize) {
        if let Some(i) = self.find(|r| r.0 + r.1 == addr) {
            let before = self.remove(i);
            addr = before.0;
            len += before.1;
        }
        if let Some(i) = self.find(|r| r.0 == addr + len) {
            len += self.remove(i).1;
        }
        let bytes = self.bytes + len;
        if self.len == SLOTS || self.live + bytes > self.bound() {
            self.unmap(addr, len);
        } else {
            self.runs[self.len] = (addr, len);
            self.len += 1;
            self.bytes = bytes;
        }
    }

    /// What `release` keeps now: room for the most the blocks held in each of
    /// the last calls, while none passed `SMALL`. Calls within `KEPT` (a
    /// schema without large patterns, or none) tell nothing of the next.
    fn keep(&mut self) -> usize {
        if self.peak > SMALL {
            self.recent = [0; RECENT];
        } else if self.peak > KEPT {
            self.recent[self.next] = self.peak;
            self.next = (self.next + 1) % RECENT;
        }
        match self.recent.iter().copied().max() {
            Some(0) | None => KEPT,
            Some(most) => (most + SLACK).min(SMALL).max(KEPT),
        }
    }

    /// Unmaps all but the longest runs within what it keeps, and gathers
    /// those.
    unsafe fn release(&mut self) {
        let mut i = 0;
        while i < self.n_stale {
            let (addr, len) = self.stale[i];
            if pages::unmap(addr, len) {
                self.n_stale -= 1;
                self.stale[i] = self.stale[self.n_stale];
            } else {
                i += 1;
            }
        }
        let keep = self.keep();
        let keep = if self.lost { 0 } else { keep };
        self.runs[..self.len].sort_unstable_by_key(|r| std::cmp::Reverse(r.1));
        let mut kept = 0;
        let mut bytes = 0;
        for i in 0..self.len {
            let (addr, len) = self.runs[i];
            if bytes + len <= keep {
                self.runs[kept] = (addr, len);
                kept += 1;
                bytes += len;
            } else {
                self.unmap(addr, len);
            }
        }
        self.len = kept;
        self.bytes = bytes;
        self.peak = self.live;
        if self.lost && self.live == 0 {
            self.n_edges = 0;
            self.lost = false;
        }
        self.gather();
        self.kept = self.bytes;
    }

    /// Moves the runs' pages side by side into one run: runs left by one
    /// call's blocks are pieces of the mappings it made, and the same blocks
    /// asked for again in another order would not fit them (the larger ones
    /// mapped anew each call). Each piece of a mapping is moved on its own,
    /// and what a failed move leaves stays where it was.
    unsafe fn gather(&mut self) {
        if self.lost {
            return;
        }
        let mut pieces = [(0usize, 0usize); PIECES];
        let mut n = 0;
        for r in 0..self.len {
            let (mut at, end) = (self.runs[r].0, self.runs[r].0 + self.runs[r].1);
            while at < end {
                let i = self.edge(at, false);
                let next = if i < self.n_edges { self.edges[i].min(end) } else { end };
                let mut piece = (at, next - at);
                at = next;
                if n < PIECES {
                    pieces[n] = piece;
                    n += 1;
                    continue;
                }
                let shortest = (0..n).min_by_key(|&k| pieces[k].1).unwrap_or(0);
                if pieces[shortest].1 < piece.1 {
                    std::mem::swap(&mut pieces[shortest], &mut piece);
                }
                // Its edges go: none that the scan still reads, as runs
                // neither overlap nor touch.
                self.unmap(piece.0, piece.1);
            }
        }
        let pieces = &mut pieces[..n];
        pieces.sort_unstable_by_key(|p| p.0);
        let total: usize = pieces.iter().map(|p| p.1).sum();
        let apart = pieces.windows(2).any(|w| w[0].0 + w[0].1 != w[1].0);
        let to = if apart { pages::map(total) } else { 0 };
        if to == 0 {
            self.set_runs(pieces);
            return;
        }
        self.made(to, total);
        let mut at = to;
        let mut moved = 0;
        while moved < n {
            let (addr, len) = pieces[moved];
            if !pages::move_to(addr, len, at) {
                break;
            }
            self.gone(addr, len);
            self.made(at, len);
            at += len;
            moved += 1;
        }
        if moved == n {
            self.set_runs(&[(to, total)]);
            return;
        }
        // The failed piece is where it was, the destination's pages for it
        // may be another's now; those past them are the pool's, untouched.
        let len = pieces[moved].1;
        self.gone(at, len);
        if at + len < to + total {
            self.unmap(at + len, to + total - at - len);
        }
        let mut first = moved;
        if at > to {
            first -= 1;
            pieces[first] = (to, at - to);
            pieces[first..].sort_unstable_by_key(|p| p.0);
        }
        self.set_runs(&pieces[first..]);
    }

    /// The runs: `pieces`, sorted by address, joined where adjacent.
    fn set_runs(&mut self, pieces: &[(usize, usize)]) {
        self.len = 0;
        self.bytes = 0;
        for &(addr, len) in pieces {
            if self.len > 0 && self.runs[self.len - 1].0 + self.runs[self.len - 1].1 == addr {
                self.runs[self.len - 1].1 += len;
            } else {
                self.runs[self.len] = (addr, len);
                self.len += 1;
            }
            self.bytes += len;
        }
    }
}

/// Gives the pool back to the system, all but what the next call may take.
pub fn release() {
    unsafe { pool().release() }
}

unsafe fn block_len(ptr: *mut u8) -> (usize, usize) {
    let addr = ptr as usize - HEADER;
    (addr, *(addr as *const usize))
}

unsafe fn block(addr: usize, len: usize) -> *mut u8 {
    *(addr as *mut usize) = len;
    (addr + HEADER) as *mut u8
}

/// What a block for `size` bytes takes from the system allocator when no
/// pages can be mapped for it; its length then reads 0.
fn unmapped(size: usize) -> Option<Layout> {
    Layout::from_size_align(size.checked_add(HEADER)?, HEADER).ok()
}

/// A mapped block for `size` bytes, zeroed when asked: from the pool when a
/// run holds it (zeroing resident pages costs less than faulting in fresh
/// ones), else fresh pages, else (the process at its limit of mappings, or
/// of memory) the system allocator's.
unsafe fn map_block(size: usize, zeroed: bool) -> *mut u8 {
    let len = pages::round(size + HEADER);
    let mut pool = pool();
    if let Some((addr, len)) = pool.take(len) {
        let p = block(addr, len);
        if zeroed {
            std::ptr::write_bytes(p, 0, size);
        }
        return p;
    }
    let addr = pool.map(len);
    drop(pool);
    if addr != 0 {
        return block(addr, len);
    }
    let layout = match unmapped(size) {
        Some(layout) => layout,
        None => return std::ptr::null_mut(),
    };
    let p = if zeroed { System.alloc_zeroed(layout) } else { System.alloc(layout) };
    if p.is_null() {
        return p;
    }
    block(p as usize, 0)
}

unsafe fn unmap_block(ptr: *mut u8, size: usize) {
    match block_len(ptr) {
        (addr, 0) => System.dealloc(addr as *mut u8, Layout::from_size_align_unchecked(size + HEADER, HEADER)),
        (addr, len) => pool().put(addr, len),
    }
}

/// A new block for `new_size` bytes with the first of `size` bytes at `ptr`,
/// which is freed.
unsafe fn copy_block(ptr: *mut u8, size: usize, new_size: usize) -> *mut u8 {
    let to = map_block(new_size, false);
    if !to.is_null() {
        std::ptr::copy_nonoverlapping(ptr, to, size.min(new_size));
        unmap_block(ptr, size);
    }
    to
}

/// Grows or shrinks a mapped block to hold `new_size` bytes, the first
/// `size` of them kept: in place when it can (with the run after it), else
/// into a run of the pool, else by moving its pages.
unsafe fn remap_block(ptr: *mut u8, size: usize, new_size: usize) -> *mut u8 {
    let (addr, len) = block_len(ptr);
    if len == 0 {
        return copy_block(ptr, size, new_size);
    }
    let need = pages::round(new_size + HEADER);
    let mut pool = pool();
    if need <= len {
        let (_, kept) = pool.cut((addr, len), need);
        return block(addr, kept);
    }
    if let Some(i) = pool.find(|r| r.0 == addr + len && len + r.1 >= need) {
        let next = pool.remove(i);
        pool.live -= len;
        let (_, grown) = pool.hand_out((addr, len + next.1), need);
        return block(addr, grown);
    }
    if let Some((to, to_len)) = pool.take(need) {
        std::ptr::copy_nonoverlapping(ptr, (to + HEADER) as *mut u8, size);
        pool.put(addr, len);
        return block(to, to_len);
    }
    match pages::remap(addr, len, need) {
        0 => {
            // A block joined from runs of two mappings cannot be moved whole
            // (nor any, short of memory); the block is as it was.
            drop(pool);
            copy_block(ptr, size, new_size)
        }
        to => {
            pool.gone(addr, len);
            pool.made(to, need);
            pool.grown(need - len);
            block(to, need)
        }
    }
}

unsafe impl GlobalAlloc for Counted {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        let p = if mapped(layout.size(), layout.align()) {
            map_block(layout.size(), false)
        } else {
            System.alloc(layout)
        };
        if !p.is_null() {
            count(layout.size(), 0);
        }
        p
    }

    // calloc: large zeroed blocks stay untouched pages until used.
    unsafe fn alloc_zeroed(&self, layout: Layout) -> *mut u8 {
        let p = if mapped(layout.size(), layout.align()) {
            map_block(layout.size(), true)
        } else {
            System.alloc_zeroed(layout)
        };
        if !p.is_null() {
            count(layout.size(), 0);
        }
        p
    }

    unsafe fn dealloc(&self, ptr: *mut u8, layout: Layout) {
        if mapped(layout.size(), layout.align()) {
            unmap_block(ptr, layout.size());
        } else {
            System.dealloc(ptr, layout);
        }
        count(0, layout.size());
    }

    unsafe fn realloc(&self, ptr: *mut u8, layout: Layout, new_size: usize) -> *mut u8 {
        let was = mapped(layout.size(), layout.align());
        let is = mapped(new_size, layout.align());
        let p = if was && is {
            remap_block(ptr, layout.size(), new_size)
        } else if was || is {
            // Across the threshold: a new block, the old one copied and freed.
            let new_layout = Layout::from_size_align_unchecked(new_size, layout.align());
            let q = if is { map_block(new_size, false) } else { System.alloc(new_layout) };
            if !q.is_null() {
                std::ptr::copy_nonoverlapping(ptr, q, layout.size().min(new_size));
                if was {
                    unmap_block(ptr, layout.size());
                } else {
                    System.dealloc(ptr, layout);
                }
            }
            q
        } else {
            System.realloc(ptr, layout, new_size)
        };
        if !p.is_null() {
            count(new_size, layout.size());
        }
        p
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    /// The tests share the process's one pool.
    static SERIAL: Mutex<()> = Mutex::new(());

    fn serial() -> MutexGuard<'static, ()> {
        SERIAL.lock().unwrap_or_else(|e| e.into_inner())
    }

    /// The pool's bytes and runs, read with its lock released (a failed
    /// assertion's message would take a block of the pool).
    fn pooled() -> (usize, usize) {
        let pool = pool();
        (pool.bytes, pool.len)
    }

    /// Whether each piece of the pool's runs between the edges it keeps lies
    /// within one mapping of /proc/self/maps (as a move of it must), and the
    /// number of pieces.
    fn pieces_within_mappings() -> (bool, usize) {
        let maps: Vec<(usize, usize)> = std::fs::read_to_string("/proc/self/maps")
            .unwrap()
            .lines()
            .map(|l| {
                let range = l.split(' ').next().unwrap();
                let (lo, hi) = range.split_once('-').unwrap();
                (usize::from_str_radix(lo, 16).unwrap(), usize::from_str_radix(hi, 16).unwrap())
            })
            .collect();
        let mut pieces = Vec::with_capacity(2 * SLOTS);
        {
            let pool = pool();
            for &(addr, len) in &pool.runs[..pool.len] {
                let mut at = addr;
                while at < addr + len {
                    let i = pool.edge(at, false);
                    let next = if i < pool.n_edges { pool.edges[i].min(addr + len) } else { addr + len };
                    if pieces.len() < pieces.capacity() {
                        pieces.push((at, next));
                    }
                    at = next;
                }
            }
        }
        let within = pieces.iter().all(|&(lo, hi)| maps.iter().any(|&(a, b)| a <= lo && hi <= b));
        (within, pieces.len())
    }

    fn layout(size: usize) -> Layout {
        Layout::from_size_align(size, 8).unwrap()
    }

    /// A validation's blocks, written, freed and released: a vector grown by
    /// doubling to `grown` bytes (none when 0), before or after blocks of
    /// `sizes` bytes. Returns the bytes of fresh pages it took.
    unsafe fn call(grown: usize, sizes: &[usize], grown_first: bool) -> usize {
        let before = pool().fresh;
        let mut blocks: Vec<(*mut u8, usize)> = Vec::new();
        let grow = |blocks: &mut Vec<(*mut u8, usize)>| {
            if grown == 0 {
                return;
            }
            let mut n = MAPPED;
            let mut p = Counted.alloc(layout(n));
            while n < grown {
                p = Counted.realloc(p, layout(n), 2 * n);
                n *= 2;
            }
            std::ptr::write_bytes(p, 1, n);
            blocks.push((p, n));
        };
        if grown_first {
            grow(&mut blocks);
        }
        for &size in sizes {
            let p = Counted.alloc(layout(size));
            std::ptr::write_bytes(p, 2, size);
            blocks.push((p, size));
        }
        if !grown_first {
            grow(&mut blocks);
        }
        for (p, size) in blocks {
            Counted.dealloc(p, layout(size));
        }
        release();
        pool().fresh - before
    }

    /// A call whose blocks stay within `SMALL` finds them at hand in the next
    /// calls, in another order, after a smaller call and after more small
    /// calls than the pool remembers; a heavier call leaves no more than
    /// `KEPT`.
    #[test]
    fn the_pages_of_a_small_call_serve_the_next_ones() {
        let _serial = serial();
        let heavy = [12 << 20; 4];
        let sizes = [9_700_000, 1_500_000, 1_500_000, 100_000];
        unsafe {
            call(0, &heavy, true);
            assert!(pooled().0 <= KEPT);
            assert!(call(10 << 20, &sizes, true) > 10 << 20);
            let (bytes, runs) = pooled();
            assert!(bytes <= SMALL && runs == 1, "{} bytes in {} runs", bytes, runs);
            assert_eq!(call(10 << 20, &sizes, false), 0);
            assert_eq!(call(0, &sizes[1..], true), 0);
            for _ in 0..=RECENT {
                assert_eq!(call(0, &sizes[3..], true), 0);
            }
            assert_eq!(call(10 << 20, &sizes, true), 0);
            call(0, &heavy, false);
            assert!(pooled().0 <= KEPT);
        }
    }

    /// Seeded random allocations, growths, shrinks and frees on both sides
    /// of the threshold, each block filled with a byte of its own and checked
    /// before it changes: a block handed out twice, or content lost in a move
    /// or a reuse, shows. Zeroed blocks must read zero, reused or not.
    #[test]
    fn blocks_keep_their_content_through_reuse_and_moves() {
        let _serial = serial();
        let mut seed = 0x9e37_79b9_7f4a_7c15u64;
        let mut next = move |n: usize| {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            (seed % n as u64) as usize
        };
        let sizes = [100, 5000, MAPPED - 1, MAPPED, MAPPED + 1, 200_000, 1 << 20, 3 << 20, 9_000_000];
        let mut live: Vec<(*mut u8, usize, u8)> = Vec::new();
        let check = |p: *mut u8, size: usize, fill: u8| unsafe {
            for i in [0, size / 2, size - 1] {
                assert_eq!(*p.add(i), fill, "block of {} bytes at {}", size, i);
            }
        };
        for step in 0..4000usize {
            let fill = (step % 251) as u8 + 1;
            match next(4) {
                0 | 1 if live.len() < 64 => unsafe {
                    let size = sizes[next(sizes.len())] + next(4096);
                    let layout = Layout::from_size_align(size, 8).unwrap();
                    let zeroed = next(2) == 0;
                    let p = if zeroed { Counted.alloc_zeroed(layout) } else { Counted.alloc(layout) };
                    assert!(!p.is_null());
                    if zeroed {
                        check(p, size, 0);
                    }
                    std::ptr::write_bytes(p, fill, size);
                    live.push((p, size, fill));
                },
                2 if !live.is_empty() => unsafe {
                    let i = next(live.len());
                    let (p, size, old) = live[i];
                    check(p, size, old);
                    let new_size = sizes[next(sizes.len())] + next(4096);
                    let q = Counted.realloc(p, Layout::from_size_align(size, 8).unwrap(), new_size);
                    assert!(!q.is_null());
                    check(q, size.min(new_size), old);
                    std::ptr::write_bytes(q, fill, new_size);
                    live[i] = (q, new_size, fill);
                },
                _ if !live.is_empty() => unsafe {
                    let (p, size, old) = live.swap_remove(next(live.len()));
                    check(p, size, old);
                    Counted.dealloc(p, Layout::from_size_align(size, 8).unwrap());
                },
                _ => {}
            }
            if step % 500 == 499 {
                release();
                let (bytes, runs) = pooled();
                assert!(bytes <= SMALL && runs <= 1, "{} bytes in {} runs", bytes, runs);
                let (within, pieces) = pieces_within_mappings();
                assert!(within && pieces <= PIECES, "{} pieces, all within a mapping: {}", pieces, within);
            }
            if step % 100 == 50 {
                // Mid-call too: runs joined from blocks of several mappings.
                assert!(pieces_within_mappings().0);
            }
        }
        for (p, size, old) in live {
            check(p, size, old);
            unsafe { Counted.dealloc(p, Layout::from_size_align(size, 8).unwrap()) };
        }
    }
}
