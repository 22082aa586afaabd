"""Two independent readers of Model.ini for the tests.

`parse_document` follows docs/engine-input.md (sections, key lines, plain and quoted values,
lists); `parse_reference` follows the rules by which a later run reads an earlier Model.ini to
reuse its file names. Neither shares code with the writers.
"""

import json
import struct

import numpy as np


def parse_document(text):
    """[(section name, {key: raw value text})] in file order; asserts the document's line rules."""
    sections = []
    current = None
    assert text.endswith("\n\n"), "the file ends with a section's empty line"
    for line in text.split("\n")[:-1]:
        if current is None:
            assert line.startswith("!") and line.endswith("!") and len(line) >= 2, f"expected a header: {line!r}"
            current = (line[1:-1], {})
            sections.append(current)
        elif line == "":
            current = None
        else:
            key, sep, value = line.partition("=")
            assert sep and key.endswith(" ") and value.startswith(" "), f"not a key line: {line!r}"
            key, value = key.strip(" \t"), value.strip(" \t")
            assert key not in current[1], f"{key} twice in {current[0]}"
            current[1][key] = value
    assert current is None
    return sections


def text_value(raw):
    """A text value: a JSON string when it begins with '"', else the text as it stands."""
    if raw.startswith('"'):
        value = json.loads(raw)
        assert isinstance(value, str) and json.dumps(value, ensure_ascii=False)[0] == '"'
        return value
    return raw


def list_items(raw):
    """The items of a list value (texts still to be converted)."""
    items, pos = [], 0
    while pos < len(raw):
        if raw[pos] == " ":
            pos += 1
        elif raw[pos] == '"':
            item, length = json.JSONDecoder().raw_decode(raw[pos:])
            items.append(item)
            pos += length
        else:
            end = raw.find(" ", pos)
            end = len(raw) if end < 0 else end
            items.append(raw[pos:end])
            pos = end
    return items


def reals(raw):
    return [float(x) for x in list_items(raw)]


def boolean(raw):
    assert raw in ("true", "false", "1", "0"), raw
    return raw in ("true", "1")


def parse_reference(path):
    """The data-file names that a later run takes from the Model.ini at `path`."""
    out = {"data": {}, "predictor": {}, "fixed": [], "random": []}
    data_keys = {"filename =": "file.data", "weights =": "file.weights", "attributes =": "file.attr", "lpscale =": "file.lp.scale"}
    comp_keys = ("locations =", "id.names =", "weights =", "extraconstraint =")

    def name(line):
        v = line.split("=", 1)[1].strip()
        return v.rsplit("/", 1)[-1] if "/" in v else v

    kind, record = None, None

    def close():
        if record is not None and record.get("type") and record["type"] != "linear":
            out["random"].append(record)

    with open(path, encoding="utf-8", errors="ignore") as fh:
        # splitlines() breaks at more characters than a reader needs to (U+2028, U+0085, ...),
        # which makes this the stricter test of values that must stay on their line.
        for raw in fh.read().splitlines():
            line = raw.strip()
            if not line:
                close()
                kind, record = None, None
            elif line.startswith("!") and line.endswith("!"):
                close()
                record = None
                sec = line[1:-1]
                if sec.startswith("KELD.Data"):
                    kind = "data"
                elif sec == "Predictor":
                    kind = "predictor"
                elif sec.startswith("KELD."):
                    kind = None
                else:
                    kind, record = "component", {"name": sec}
            elif kind == "data":
                for prefix, key in data_keys.items():
                    if line.startswith(prefix):
                        out["data"][key] = name(line)
            elif kind == "predictor" and line.startswith("offset ="):
                out["predictor"]["offset"] = name(line)
            elif kind == "component":
                if line.startswith("type ="):
                    record["type"] = line.split("=", 1)[1].strip().lower()
                elif line.startswith("covariates ="):
                    if record.get("type") == "linear":
                        out["fixed"].append(name(line))
                    else:
                        record["covariates"] = name(line)
                else:
                    for prefix in comp_keys:
                        if line.startswith(prefix):
                            record[prefix[:-2]] = name(line)
    close()
    return out


def read_trellan(path):
    """A trellan matrix file as (dense array or (rows, cols, values, shape)), read with struct."""
    data = open(path, "rb").read()
    (h,) = struct.unpack_from("<i", data, 0)
    words = struct.unpack_from(f"<{h}i", data, 4)
    n, rows, cols, sparse, is_float = words[1:6]
    pos = 4 + 4 * h
    dtype = "<f8" if is_float else "<i4"
    if not sparse:
        values = np.frombuffer(data, dtype=dtype, count=n, offset=pos)
        assert pos + values.nbytes == len(data)
        return values.reshape((cols, rows)).T
    r = np.frombuffer(data, dtype="<i4", count=n, offset=pos)
    c = np.frombuffer(data, dtype="<i4", count=n, offset=pos + 4 * n)
    v = np.frombuffer(data, dtype=dtype, count=n, offset=pos + 8 * n)
    return r, c, v, (rows, cols)
