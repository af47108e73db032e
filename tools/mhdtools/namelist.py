"""Reader of the parameter-file syntax of "input.txt" and "grid.nml".

    &grid  mx = 64, my = 64   ! a comment
           mz=64  sx = 1.0e0 /
    &init_model kv = 1., 4., 16.  amp(2) = 0.13 /

A group opens with '&' and its name (followed by a blank, a line end, a comma or '/') and closes with
'/'. Inside stand assignments `name = value` separated by commas, blanks or line ends; names are
matched without regard to case. An array takes a list from its first element or from `name(i)`; a
shorter list leaves the rest unchanged, an empty entry between commas skips an element and `r*v`
repeats v r times. Reals take an E or D exponent, and an integer written for a real is that real.
'!' starts a comment to the end of the line; everything outside the group is skipped.

Reals are rounded once, from the decimal text to the nearest float32 (as the solver reads them).
"""
from fractions import Fraction
import re

import numpy as np

__all__ = ["NamelistError", "read_group", "parse_real", "parse_int", "real_text"]


class NamelistError(ValueError):
    """A group that is missing, not closed, or holds a name or value that cannot be read."""


_REAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eEdD][+-]?\d+)?\Z")
_INT = re.compile(r"[+-]?\d+\Z")
_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]*")
# A decimal at or beyond the largest float32 plus half its step rounds to infinity.
_OVERFLOW = Fraction(float(np.finfo(np.float32).max)) + Fraction(2) ** 103


def parse_int(text):
    """The 32-bit integer written as `text`, or None when it is not one."""
    if not _INT.match(text):
        return None
    v = int(text)
    return v if -2**31 <= v < 2**31 else None


def parse_real(text):
    """The float32 nearest to the decimal `text` (round to nearest, ties to even), or None when the
    text is not a real or lies beyond the largest float32."""
    if not _REAL.match(text):
        return None
    exact = Fraction(text.replace("d", "e").replace("D", "e"))
    if abs(exact) >= _OVERFLOW:
        return None
    # The double nearest to the decimal is within one float32 step of the answer; pick the nearest
    # of it and its two float32 neighbours by exact comparison.
    with np.errstate(over="ignore"):
        guess = np.float32(float(exact))
        candidates = [np.nextafter(guess, np.float32(-np.inf)), guess,
                      np.nextafter(guess, np.float32(np.inf))]
    candidates = [c for c in candidates if np.isfinite(c)]

    def key(c):
        even = int(np.array(c, dtype=np.float32).view(np.uint32)) & 1
        return (abs(Fraction(float(c)) - exact), even)
    best = min(candidates, key=key)
    if best == 0 and text.lstrip().startswith("-"):
        best = np.float32(-0.0)
    return np.float32(best)


def parse_duration(text):
    """Seconds as the solver reads a duration: a real of at least 0, or [d-]hh:mm:ss (minutes and
    seconds below 60), bare or in quotes; a float32, or None when the text is none of these."""
    t = text[1:-1] if len(text) >= 2 and text[0] in "'\"" and text[-1] == text[0] else text
    if ":" not in t:
        v = parse_real(t)
        return np.float32(v) if v is not None and v >= 0 else None
    m = re.fullmatch(r"(?:(\d+)-)?(\d+):(\d+):(\d+)", t)
    if not m or int(m.group(3)) >= 60 or int(m.group(4)) >= 60:
        return None
    d, h, mi, se = (int(g) if g else 0 for g in m.groups())
    return np.float32(((d * 24 + h) * 60 + mi) * 60 + se)


def real_text(value):
    """The shortest decimal that reads back as the same float32."""
    v = np.float32(value)
    if v == 0 or 1e-4 <= abs(v) < 1e7:
        return np.format_float_positional(v, unique=True, trim="0")
    return np.format_float_scientific(v, unique=True, trim="0", exp_digits=2)


def _strip_comments(text):
    return re.sub(r"![^\n]*", lambda m: " " * len(m.group(0)), text)


def _find_group(text, group):
    """Offset just after the name of the first opening of `group`, or None."""
    want = group.lower()
    for m in re.finditer(r"&([A-Za-z][A-Za-z0-9_]*)", text):
        after = m.end()
        if m.group(1).lower() == want and (after == len(text) or text[after] in " \t\r\n,/"):
            return after
    return None


def read_group(text, group, variables, file="<text>"):
    """Reads group `group` from `text` and returns a dict name -> value.

    `variables` maps each lower-case name the group may hold to (kind, default), kind being "integer",
    "real" or "word" (a choice, given quoted or bare; it comes back in lower case, unquoted) and
    default a scalar, or a list for an array. Variables not mentioned keep their
    default. Reals come back as numpy.float32, integers as int, arrays as lists. Raises
    NamelistError naming `file`, the line, the group and the variable.
    """
    def typed(kind, d):
        return int(d) if kind == "integer" else str(d) if kind == "word" else np.float32(d)
    values = {name: ([typed(kind, x) for x in d] if isinstance(d, (list, tuple)) else typed(kind, d))
              for name, (kind, d) in variables.items()}
    clean = _strip_comments(text)
    start = _find_group(clean, group)

    def where(pos):
        return f"{file}:{clean.count(chr(10), 0, pos) + 1}: group &{group}"

    if start is None:
        raise NamelistError(f"{file}: group &{group} not found")
    # Tokens: names, values, and the punctuation ( ) = , /
    token = re.compile(r"\s*(?:([A-Za-z][A-Za-z0-9_]*)|([(),=/*])|([^\s(),=/*]+))")
    toks = []
    pos = start
    while True:
        m = token.match(clean, pos)
        if not m:
            raise NamelistError(f"{where(len(clean))} is not closed by '/'")
        tpos = m.start(m.lastindex)
        if m.group(1):
            toks.append(("name", m.group(1), tpos))
        elif m.group(2):
            toks.append((m.group(2), m.group(2), tpos))
            if m.group(2) == "/":
                break
        else:
            toks.append(("value", m.group(3), tpos))
        pos = m.end()

    def convert(kind, txt, name, tpos):
        if kind == "word":   # a name, bare or quoted; '' for none
            w = txt[1:-1] if len(txt) >= 2 and txt[0] in "'\"" and txt[-1] == txt[0] else txt
            if w and not re.fullmatch(r"[A-Za-z][A-Za-z0-9_]*", w):
                raise NamelistError(f"{where(tpos)}: {name} = '{txt}' is not a name")
            return w.lower()
        if kind == "duration":
            v = parse_duration(txt)
            if v is None:
                raise NamelistError(f"{where(tpos)}: {name} = '{txt}' is not seconds, hh:mm:ss or d-hh:mm:ss")
            return v
        v = parse_int(txt) if kind == "integer" else parse_real(txt)
        if v is None:
            raise NamelistError(f"{where(tpos)}: {name} = '{txt}' is not {'an integer' if kind == 'integer' else 'a real'}")
        return v if kind == "integer" else np.float32(v)

    i = 0
    while toks[i][0] != "/":
        kind_, txt, tpos = toks[i]
        if kind_ == ",":
            i += 1
            continue
        if kind_ != "name":
            raise NamelistError(f"{where(tpos)}: unexpected '{txt}'")
        name = txt.lower()
        if name not in variables:
            raise NamelistError(f"{where(tpos)}: unknown variable '{txt}' (known: {', '.join(variables)})")
        kind, default = variables[name]
        is_array = isinstance(default, (list, tuple))
        size = len(default) if is_array else 1
        i += 1
        index = 1
        if toks[i][0] == "(":
            if not (toks[i + 1][0] == "value" and toks[i + 2][0] == ")"):
                raise NamelistError(f"{where(tpos)}: {name}: bad index")
            index = parse_int(toks[i + 1][1])
            if index is None or not 1 <= index <= size or not is_array:
                raise NamelistError(f"{where(tpos)}: {name}({toks[i + 1][1]}): index outside 1 to {size}")
            i += 3
        if toks[i][0] != "=":
            raise NamelistError(f"{where(tpos)}: '=' expected after {name}")
        i += 1
        # The list of values runs to the next name followed by '=' or '(' (or to the '/').
        entries = []
        pending_comma = False
        def bare_word(i):
            return kind == "word" and toks[i][0] == "name" and toks[i + 1][0] not in ("=", "(")

        while toks[i][0] in ("value", ",", "*") or bare_word(i):
            k, t, p = toks[i]
            if k == ",":
                if pending_comma:
                    entries.append(None)  # an empty entry leaves its element unchanged
                pending_comma = True
                i += 1
                continue
            if k == "*":
                raise NamelistError(f"{where(p)}: {name}: unexpected '*'")
            pending_comma = False
            if toks[i + 1][0] == "*":
                count = parse_int(t)
                if count is None or count < 1 or toks[i + 2][0] != "value":
                    raise NamelistError(f"{where(p)}: {name}: bad repeat count '{t}'")
                entries += [(toks[i + 2][1], p)] * count
                i += 3
            else:
                entries.append((t, p))
                i += 1
        if not entries:
            raise NamelistError(f"{where(tpos)}: {name}: no value")
        if index - 1 + len(entries) > size:
            raise NamelistError(f"{where(tpos)}: {name}: more than {size} value{'s' if size > 1 else ''}")
        for n, entry in enumerate(entries):
            if entry is None:
                continue
            v = convert(kind, entry[0], name, entry[1])
            if is_array:
                values[name][index - 1 + n] = v
            else:
                values[name] = v
    return values
