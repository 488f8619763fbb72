"""String order of the server: ICU's root collation with upper case first and identical
strength. This is an approximation for Latin text: ASCII punctuation and symbols in the
root order, then digits, then letters compared without case and accents first, accents
next, then case (upper before lower), and finally the code points."""

import unicodedata
from functools import lru_cache

# root collation order of the ASCII characters that are not digits or letters
_SYMBOLS = "\t\n\x0b\x0c\r _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$"
_SYMBOL_WEIGHT = {c: i for i, c in enumerate(_SYMBOLS)}


@lru_cache(maxsize=65536)
def collation_key(s):
    primary, secondary, tertiary = [], [], []
    for ch in unicodedata.normalize("NFD", s):
        if unicodedata.combining(ch):
            if secondary:
                secondary[-1] += ch
            continue
        w = _SYMBOL_WEIGHT.get(ch)
        if w is not None:
            primary.append((0, w))
            tertiary.append(0)
        elif "0" <= ch <= "9":
            primary.append((1, ord(ch)))
            tertiary.append(0)
        elif ch.isalpha():
            low = ch.lower()
            primary.append((2, low))
            tertiary.append(0 if ch != low else 1)
        elif ord(ch) < 0x20 or 0x7f <= ord(ch) < 0xa0:
            continue    # control characters are ignorable
        else:
            primary.append((0, len(_SYMBOLS) + ord(ch)) if not ch.isalnum() else (3, ch))
            tertiary.append(0)
        secondary.append("")
    return (tuple(primary), tuple(secondary), tuple(tertiary), s)


def compare_strings(a, b):
    if a == b:
        return 0
    ka, kb = collation_key(a), collation_key(b)
    return -1 if ka < kb else 1
