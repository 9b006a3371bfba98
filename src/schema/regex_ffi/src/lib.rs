//! Schema patterns for the C++ validator: the `regex` crate behind a C ABI.
//! No panic crosses the boundary; every entry point catches it and reports
//! failure instead.

use std::borrow::Cow;
use std::os::raw::c_char;
use std::panic::{catch_unwind, AssertUnwindSafe};

use regex::{Regex, RegexBuilder};

mod heap;

#[global_allocator]
static ALLOCATOR: heap::Counted = heap::Counted;

/// The bytes the bridge holds, modulo 2^64: the difference between two
/// readings is what the calls in between kept.
#[no_mangle]
pub extern "C" fn qf_regex_heap() -> usize {
    heap::held()
}

/// Gives the engine's freed memory back to the system: called once a
/// validation's patterns are all released.
#[no_mangle]
pub extern "C" fn qf_regex_release() {
    heap::release()
}

pub struct QfRegex(Regex);

/// `(?<name>` is the named-group form newer releases of the crate accept;
/// older ones only know `(?P<name>`. Rewrites that one form where the parser
/// reads a group opener: outside classes, escapes and, under the `x` flag,
/// comments (with the spaces the parser skips between `(` and `?`). The
/// look-behind openers `(?<=` and `(?<!` (invalid either way) stay as written.
fn rewrite_named_groups(p: &str) -> Cow<'_, str> {
    if !p.contains("?<") {
        return Cow::Borrowed(p);
    }
    let b = p.as_bytes();
    let mut out = String::with_capacity(p.len() + 8);
    let mut copied = 0;
    // The `x` flag as the parser tracks it: set by `(?x)` up to the end of the
    // enclosing group, by `(?x:` inside its group, restored by each `)`.
    let mut x = false;
    let mut saved: Vec<bool> = Vec::new();
    let mut class_depth = 0usize;
    let mut i = 0;
    while i < b.len() {
        if x {
            let j = skip_space(p, i);
            if j != i {
                i = j;
                continue;
            }
        }
        if class_depth > 0 {
            match b[i] {
                b'[' => i = open_class(p, i, x, &mut class_depth),
                b']' => {
                    class_depth -= 1;
                    i += 1;
                }
                // `&&`, `--`, `~~`: set operations.
                b'&' | b'-' | b'~' if b.get(i + 1) == Some(&b[i]) => i += 2,
                _ => {
                    i = class_item(p, i);
                    // A range: the item after its '-' is taken as written,
                    // '[' included.
                    let dash = skip_if(x, p, i);
                    if b.get(dash) == Some(&b'-') {
                        let end = skip_if(x, p, dash + 1);
                        if end < b.len() && b[end] != b']' && b[end] != b'-' {
                            i = class_item(p, end);
                        }
                    }
                }
            }
            continue;
        }
        match b[i] {
            b'\\' => i = after_char(p, i + 1),
            b'[' => i = open_class(p, i, x, &mut class_depth),
            b'(' => {
                let j = skip_if(x, p, i + 1);
                let rest = &b[j..];
                if rest.starts_with(b"?<") && !matches!(rest.get(2), Some(b'=') | Some(b'!')) {
                    out.push_str(&p[copied..j + 1]);
                    out.push('P');
                    copied = j + 1;
                    saved.push(x);
                    i = past_group_name(b, j + 2);
                } else if rest.starts_with(b"?P<") {
                    saved.push(x);
                    i = past_group_name(b, j + 3);
                } else if rest.starts_with(b"?") && !rest.starts_with(b"?P<") && !is_look_around(rest) {
                    // Flags run up to ':' (a group of their own) or ')' (set
                    // for the rest of the enclosing group).
                    match rest.iter().position(|&c| c == b':' || c == b')') {
                        Some(end) => {
                            let flagged = x_flag(&rest[1..end]).unwrap_or(x);
                            if rest[end] == b':' {
                                saved.push(x);
                            }
                            x = flagged;
                            i = j + end + 1;
                        }
                        None => i = b.len(), // unclosed: refused by the parser
                    }
                } else {
                    saved.push(x);
                    i = j;
                }
            }
            b')' => {
                if let Some(v) = saved.pop() {
                    x = v;
                }
                i += 1;
            }
            _ => i = after_char(p, i),
        }
    }
    out.push_str(&p[copied..]);
    Cow::Owned(out)
}

/// Past a group's name that starts at `i`: the parser reads it up to '>'
/// as written, whatever it holds ('[' included) and whatever the flags.
fn past_group_name(b: &[u8], i: usize) -> usize {
    b[i..].iter().position(|&c| c == b'>').map_or(b.len(), |n| i + n + 1)
}

/// Past a class opener at `i`, its '^', and the literals that may follow:
/// leading '-'s, or else a ']'.
fn open_class(p: &str, i: usize, x: bool, depth: &mut usize) -> usize {
    let b = p.as_bytes();
    *depth += 1;
    let mut i = skip_if(x, p, i + 1);
    if b.get(i) == Some(&b'^') {
        i = skip_if(x, p, i + 1);
    }
    let first = i;
    while b.get(i) == Some(&b'-') {
        i = skip_if(x, p, i + 1);
    }
    if i == first && b.get(i) == Some(&b']') {
        i += 1;
    }
    i
}

/// Past one character of a class, or one escape's backslash and character.
fn class_item(p: &str, i: usize) -> usize {
    if p.as_bytes()[i] == b'\\' {
        after_char(p, i + 1)
    } else {
        after_char(p, i)
    }
}

fn is_look_around(rest: &[u8]) -> bool {
    rest.starts_with(b"?=") || rest.starts_with(b"?!") || rest.starts_with(b"?<=") || rest.starts_with(b"?<!")
}

/// The state of `x` a flag list such as `i-x` leaves, None when it names none.
fn x_flag(flags: &[u8]) -> Option<bool> {
    let mut on = true;
    let mut state = None;
    for &c in flags {
        match c {
            b'-' => on = false,
            b'x' => state = Some(on),
            _ => {}
        }
    }
    state
}

/// The index after the character that starts at `i`.
fn after_char(p: &str, i: usize) -> usize {
    p.get(i..).and_then(|s| s.chars().next()).map_or(p.len(), |c| i + c.len_utf8())
}

fn skip_if(x: bool, p: &str, i: usize) -> usize {
    if x {
        skip_space(p, i)
    } else {
        i
    }
}

/// Past the white space and `#` comments (each up to a line feed) the parser
/// skips under the `x` flag.
fn skip_space(p: &str, mut i: usize) -> usize {
    let mut comment = false;
    for c in p[i..].chars() {
        if comment {
            comment = c != '\n';
        } else if c == '#' {
            comment = true;
        } else if !c.is_whitespace() {
            break;
        }
        i += c.len_utf8();
    }
    i
}

fn build(pattern: &[u8]) -> Option<Regex> {
    let text = std::str::from_utf8(pattern).ok()?;
    RegexBuilder::new(&rewrite_named_groups(text))
        .size_limit(10 << 20)
        .dfa_size_limit(2 << 20)
        .nest_limit(250)
        .unicode(true)
        .case_insensitive(false)
        .build()
        .ok()
}

/// Compiles `pattern` (UTF-8, `len` bytes). Null when it is invalid, over a
/// limit, or compiling failed in any other way.
#[no_mangle]
pub unsafe extern "C" fn qf_regex_compile(pattern: *const c_char, len: usize) -> *mut QfRegex {
    let bytes: &[u8] = if len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(pattern as *const u8, len)
    };
    match catch_unwind(AssertUnwindSafe(|| build(bytes))) {
        Ok(Some(re)) => Box::into_raw(Box::new(QfRegex(re))),
        _ => std::ptr::null_mut(),
    }
}

/// 1 when the pattern matches anywhere in `text`, 0 when not, -1 when the
/// search failed. Unless `grown` is null, it receives what the search added
/// to the bridge's count (modulo 2^64: the lazy DFA's cache grows, and is
/// cleared when full).
#[no_mangle]
pub unsafe extern "C" fn qf_regex_is_match(re: *const QfRegex, text: *const c_char, len: usize, grown: *mut usize) -> i32 {
    if re.is_null() {
        return -1;
    }
    let hay: &[u8] = if len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(text as *const u8, len)
    };
    let re = &*re;
    let before = heap::held();
    // The validator's texts are UTF-8; anything else is searched as its
    // lossy decoding rather than trusted.
    let found = match catch_unwind(AssertUnwindSafe(|| re.0.is_match(&String::from_utf8_lossy(hay)))) {
        Ok(m) => m as i32,
        Err(_) => -1,
    };
    if !grown.is_null() {
        *grown = heap::held().wrapping_sub(before);
    }
    found
}

#[no_mangle]
pub unsafe extern "C" fn qf_regex_free(re: *mut QfRegex) {
    if !re.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| drop(Box::from_raw(re))));
    }
}

#[cfg(test)]
mod tests {
    use super::rewrite_named_groups as rw;

    #[test]
    fn rewrites_only_named_groups() {
        assert_eq!(rw("(?<n>a)"), "(?P<n>a)");
        assert_eq!(rw("(?<=a)(?<!b)"), "(?<=a)(?<!b)");
        assert_eq!(rw(r"\(?<n>"), r"\(?<n>");
        assert_eq!(rw("[(?<n>]"), "[(?<n>]");
        assert_eq!(rw("[](?<n>](?<m>x)"), "[](?<n>](?P<m>x)");
        assert_eq!(rw("[a[(?<]](?<m>x)"), "[a[(?<]](?P<m>x)");
    }

    #[test]
    fn follows_the_x_flag() {
        // Comments and spaces are skipped only while x is on, in classes too.
        assert_eq!(rw("(?x)^[#]\n(?<n>)]$"), "(?x)^[#]\n(?<n>)]$");
        assert_eq!(rw("(?x)( ?<n>x)"), "(?x)( ?P<n>x)");
        assert_eq!(rw("(?x)# [\n(?<n>x)"), "(?x)# [\n(?P<n>x)");
        assert_eq!(rw("(?x)[ ](?<n>)]"), "(?x)[ ](?<n>)]");
        assert_eq!(rw("[#](?<n>a)"), "[#](?P<n>a)");
        // On and off: for the rest of the group, or inside a flag group.
        assert_eq!(rw("(?x)(?-x)[#](?<n>a)"), "(?x)(?-x)[#](?P<n>a)");
        assert_eq!(rw("(?x)(?i-x:[#](?<n>a))"), "(?x)(?i-x:[#](?P<n>a))");
        assert_eq!(rw("(?x: a )[#](?<n>b)"), "(?x: a )[#](?P<n>b)");
        assert_eq!(rw("((?x)#\n)[#](?<n>b)"), "((?x)#\n)[#](?P<n>b)");
        assert_eq!(rw("(?x)(\u{3000}?<n>b)"), "(?x)(\u{3000}?P<n>b)"); // any white space
        assert_eq!(rw("(?x)é (?<n>a)"), "(?x)é (?P<n>a)");
        // A range may end in '[', which then opens nothing; leading '-'s
        // start none.
        assert_eq!(rw("[A-[](?<n>a)"), "[A-[](?P<n>a)");
        assert_eq!(rw("(?x)[A - [](?<n>a)"), "(?x)[A - [](?P<n>a)");
        assert_eq!(rw("(?x)[- -[a](?<n>b)]]"), "(?x)[- -[a](?<n>b)]]");
        assert_eq!(rw("[a--[b]](?<n>a)"), "[a--[b]](?P<n>a)");
    }
}
