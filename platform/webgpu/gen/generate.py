#!/usr/bin/env python3
"""Writes our WebGPU C header and its companions from Dawn's dawn.json.

Usage: generate.py [--json PATH] [--functions PATH] [--out DIR]

DIR is platform/webgpu (the default: this script's parent folder). Written:
  include/webgpu/webgpu.h            the C interface, in the standard wgpu names
  include/tarnwick/webgpu/handles.h  owning C++ handle aliases for every object
  tests/layout_table.h               what the compiler makes of webgpu.h, for the
                                     test that checks it against measured tables

The output is committed, so the build never needs dawn.json. When a
functions table is given (or found beside dawn.json), the set of functions
generated must equal it exactly, or nothing is written.
"""

import argparse
import json
import os
import sys

# Tag of an enum member -> prefix of its value (shifted left by 16), the first
# matching tag wins (a member tagged dawn and emscripten is Dawn's). Members
# also tagged "upstream" are part of the standard numbering and get none.
ENUM_PREFIXES = [("dawn", 0x0005), ("compat", 0x0002), ("emscripten", 0x0004)]

NATIVE_TYPES = {
    "bool": "WGPUBool",
    "char": "char",
    "double": "double",
    "float": "float",
    "int": "int",
    "int32_t": "int32_t",
    "size_t": "size_t",
    "uint8_t": "uint8_t",
    "uint16_t": "uint16_t",
    "uint32_t": "uint32_t",
    "uint64_t": "uint64_t",
    "void": "void",
    "void *": "void *",
    "void const *": "void const *",
}


def words(name):
    return name.split(" ")


def camel(name):
    """"texture view" -> "TextureView"; capitals inside words are kept."""
    return "".join(w[:1].upper() + w[1:] for w in words(name))


def lower_camel(name):
    """"vendor ID" -> "vendorID"."""
    ws = words(name)
    return ws[0] + "".join(w[:1].upper() + w[1:] for w in ws[1:])


def upper_snake(name):
    return "_".join(w.upper() for w in words(name))


class Api:
    def __init__(self, data):
        self.data = {k: v for k, v in data.items() if isinstance(v, dict) and not k.startswith("_")}

    def entries(self, category):
        return [(k, v) for k, v in self.data.items() if v.get("category") == category]

    def category(self, type_name):
        entry = self.data.get(type_name)
        return entry.get("category") if entry else None

    def c_name(self, type_name):
        if type_name in NATIVE_TYPES:
            return NATIVE_TYPES[type_name]
        if type_name not in self.data:
            raise KeyError(f"unknown type {type_name!r}")
        return "WGPU" + camel(type_name)

    def c_type(self, type_name, annotation):
        base = self.c_name(type_name)
        if annotation is None:
            return base
        if annotation == "const*":
            return f"{base} const *"
        if annotation == "*":
            return f"{base} *"
        if annotation == "const*const*":
            return f"{base} const * const *"
        raise ValueError(f"unknown annotation {annotation!r}")

    def enum_value(self, member, bitmask=False):
        value = int(member["value"])
        tags = member.get("tags", [])
        if bitmask or "upstream" in tags:
            return value
        for tag, prefix in ENUM_PREFIXES:
            if tag in tags:
                return (prefix << 16) | value
        return value

    def struct_members(self, name, entry):
        """(C type, C name, member or None) in layout order."""
        out = []
        if entry.get("category") == "callback info":
            out.append(("WGPUChainedStruct *", "nextInChain", None))
            for m in entry["members"]:
                out.append((self.c_type(m["type"], m.get("annotation")), lower_camel(m["name"]), m))
            out.append(("void *", "userdata1", None))
            out.append(("void *", "userdata2", None))
            return out
        if entry.get("extensible"):
            out.append(("WGPUChainedStruct *", "nextInChain", None))
        if entry.get("chained"):
            out.append(("WGPUChainedStruct", "chain", None))
        for m in entry["members"]:
            out.append((self.c_type(m["type"], m.get("annotation")), lower_camel(m["name"]), m))
        return out

    def structures(self):
        """Every structure and callback info, ordered so that a structure
        held by value comes before the structures that hold it."""
        all_structs = {k: v for k, v in self.data.items()
                       if v.get("category") in ("structure", "callback info")}
        done, order = set(), []

        def visit(name, stack):
            if name in done:
                return
            if name in stack:
                raise ValueError(f"structure cycle through {name}")
            for m in all_structs[name]["members"]:
                if m.get("annotation") is None and m["type"] in all_structs:
                    visit(m["type"], stack | {name})
            done.add(name)
            order.append(name)

        for name in all_structs:
            visit(name, set())
        return [(n, all_structs[n]) for n in order]

    def has_free_members(self, entry):
        if any(m["name"] == "free members" for m in entry.get("methods", [])):
            return True
        is_out = entry.get("extensible") == "out" or entry.get("chained") == "out" or entry.get("out")
        if not is_out:
            return False
        return any(m.get("annotation") is not None or m["type"] == "string view" for m in entry["members"])

    def functions(self):
        """(name, return C type, [(parameter text, C type)]) for every export."""
        out = []

        def params(args):
            result = []
            for a in args:
                ctype = self.c_type(a["type"], a.get("annotation"))
                nullable = "WGPU_NULLABLE " if a.get("optional") else ""
                result.append((f"{nullable}{ctype} {lower_camel(a['name'])}", ctype))
            return result

        for name, entry in self.entries("function"):
            out.append(("wgpu" + camel(name), self.c_type(entry.get("returns", "void"), None),
                        params(entry.get("args", []))))
        for name, entry in self.entries("structure"):
            if self.has_free_members(entry):
                out.append(("wgpu" + camel(name) + "FreeMembers", "void",
                            [(f"WGPU{camel(name)} value", f"WGPU{camel(name)}")]))
        for name, entry in sorted(self.entries("object")):
            this = f"WGPU{camel(name)}"
            self_param = (f"{this} {lower_camel(name)}", this)
            methods = sorted(entry.get("methods", []), key=lambda m: camel(m["name"]).lower())
            for m in methods:
                if set(m.get("tags", [])) == {"emscripten"}:
                    continue
                out.append((f"wgpu{camel(name)}{camel(m['name'])}",
                            self.c_type(m.get("returns", "void"), None),
                            [self_param] + params(m.get("args", []))))
            out.append((f"wgpu{camel(name)}AddRef", "void", [self_param]))
            out.append((f"wgpu{camel(name)}Release", "void", [self_param]))
        return out

    # --- default values -------------------------------------------------
    def zero_value(self, ctype, type_name, annotation):
        if annotation is not None or self.category(type_name) in ("object", "callback function", "function pointer") \
                or type_name in ("void *", "void const *"):
            return "NULL"
        cat = self.category(type_name)
        if cat in ("structure", "callback info"):
            return self.zero_struct(type_name)
        if cat == "enum":
            return f"({ctype})0"
        if type_name in ("float",):
            return "0.f"
        if type_name in ("double",):
            return "0."
        return "0"

    def zero_struct(self, type_name):
        entry = self.data[type_name]
        values = []
        for ctype, _, m in self.struct_members(type_name, entry):
            if m is None:
                values.append("{NULL, (WGPUSType)0}" if ctype == "WGPUChainedStruct" else "NULL")
            else:
                values.append(self.zero_value(ctype, m["type"], m.get("annotation")))
        return f"WGPU_INIT_STRUCT(WGPU{camel(type_name)}, {{{', '.join(values)}}})"

    def default_value(self, ctype, m):
        type_name, annotation = m["type"], m.get("annotation")
        cat = self.category(type_name)
        default = m.get("default")
        if annotation is not None:
            return "NULL"
        if cat in ("structure", "callback info"):
            if default == "zero":
                # All members zero, not their own defaults: a bind group layout
                # entry's unused buffer, sampler and texture slots must read
                # BindingNotUsed (0), where their defaults name a used binding.
                return self.zero_struct(type_name)
            if default is not None:
                raise ValueError(f"structure default {default!r}")
            return f"WGPU_{upper_snake(type_name)}_INIT"
        if default is None:
            return self.zero_value(ctype, type_name, annotation)
        default = str(default)
        if cat in ("enum", "bitmask"):
            values = {v["name"] for v in self.data[type_name]["values"]}
            if default not in values:
                raise ValueError(f"{type_name} has no member {default!r}")
            return f"WGPU{camel(type_name)}_{camel(default)}"
        if default == "nullptr":
            return "NULL"
        if type_name == "bool":
            return {"true": "WGPU_TRUE", "false": "WGPU_FALSE"}[default]
        if default in self.data and self.data[default].get("category") == "constant":
            return f"WGPU_{upper_snake(default)}"
        if type_name in ("float", "double"):
            return default
        int(default, 0)  # anything else must be a plain number
        return default


def emit_header(api):
    o = []
    w = o.append
    w("// Generated by platform/webgpu/gen/generate.py from Dawn's dawn.json. Do not edit.")
    w("//")
    w("// The WebGPU C interface of the Dawn library the project links, in the")
    w("// standard wgpu names. Headers of other Dawn revisions number enums and")
    w("// lay out structures differently, so only this one may be used.")
    w("#ifndef TARNWICK_WEBGPU_WEBGPU_H_")
    w("#define TARNWICK_WEBGPU_WEBGPU_H_")
    w("")
    w("#include <stddef.h>")
    w("#include <stdint.h>")
    w("#include <math.h>")
    w("")
    w("#ifndef WGPU_NULLABLE")
    w("#define WGPU_NULLABLE")
    w("#endif")
    w("")
    w("#ifdef __cplusplus")
    w("#define WGPU_INIT_STRUCT(type, ...) (type __VA_ARGS__)")
    w("#else")
    w("#define WGPU_INIT_STRUCT(type, ...) ((type)__VA_ARGS__)")
    w("#endif")
    w("")
    w("#define WGPU_TRUE (UINT32_C(1))")
    w("#define WGPU_FALSE (UINT32_C(0))")
    w("")
    for name, entry in api.entries("constant"):
        w(f"#define WGPU_{upper_snake(name)} ({entry['value']})")
    w("")
    w("typedef uint64_t WGPUFlags;")
    w("typedef uint32_t WGPUBool;")
    w("")
    for name, _ in api.entries("object"):
        w(f"typedef struct WGPU{camel(name)}Impl* WGPU{camel(name)};")
    w("")
    structs = api.structures()
    for name, _ in structs:
        w(f"typedef struct WGPU{camel(name)} WGPU{camel(name)};")
    w("typedef struct WGPUChainedStruct WGPUChainedStruct;")
    w("")
    for name, entry in api.entries("enum"):
        c = f"WGPU{camel(name)}"
        w(f"typedef enum {c} {{")
        for v in entry["values"]:
            w(f"    {c}_{camel(v['name'])} = 0x{api.enum_value(v):08X},")
        w(f"    {c}_Force32 = 0x7FFFFFFF")
        w(f"}} {c};")
        w("")
    for name, entry in api.entries("bitmask"):
        c = f"WGPU{camel(name)}"
        w(f"typedef WGPUFlags {c};")
        for v in entry["values"]:
            w(f"static const {c} {c}_{camel(v['name'])} = 0x{api.enum_value(v, bitmask=True):016X};")
        w("")
    w("struct WGPUChainedStruct {")
    w("    struct WGPUChainedStruct * next;")
    w("    WGPUSType sType;")
    w("};")
    w("")
    for name, entry in api.entries("function pointer"):
        args = ", ".join(f"{api.c_type(a['type'], a.get('annotation'))} {lower_camel(a['name'])}"
                         for a in entry.get("args", [])) or "void"
        w(f"typedef {api.c_type(entry.get('returns', 'void'), None)} (*WGPU{camel(name)})({args});")
    for name, entry in api.entries("callback function"):
        args = [f"{'WGPU_NULLABLE ' if a.get('optional') else ''}{api.c_type(a['type'], a.get('annotation'))} "
                f"{lower_camel(a['name'])}" for a in entry["args"]]
        args += ["WGPU_NULLABLE void * userdata1", "WGPU_NULLABLE void * userdata2"]
        w(f"typedef void (*WGPU{camel(name)})({', '.join(args)});")
    w("")
    for name, entry in structs:
        c = f"WGPU{camel(name)}"
        w(f"struct {c} {{")
        for ctype, cname, m in api.struct_members(name, entry):
            nullable = "WGPU_NULLABLE " if m is not None and m.get("optional") else ""
            w(f"    {nullable}{ctype} {cname};")
        w("};")
        inits = []
        for ctype, cname, m in api.struct_members(name, entry):
            if m is None:
                inits.append(f"/*.{cname}=*/" + ("{NULL, (WGPUSType)0}" if ctype == "WGPUChainedStruct" else "NULL"))
            else:
                inits.append(f"/*.{cname}=*/{api.default_value(ctype, m)}")
        if entry.get("chained"):
            stype = api.data["s type"]["values"]
            match = [v for v in stype if v["name"] == name]
            if len(match) == 1:
                inits[0] = f"/*.chain=*/{{NULL, WGPUSType_{camel(name)}}}"
        w(f"#define WGPU_{upper_snake(name)}_INIT WGPU_INIT_STRUCT({c}, {{ \\")
        for i, text in enumerate(inits):
            w(f"    {text}{',' if i + 1 < len(inits) else ''} \\")
        w("})")
        w("")
    for name, entry in api.entries("typedef"):
        w(f"typedef WGPU{camel(entry['type'])} WGPU{camel(name)};")
    w("")
    w("#ifdef __cplusplus")
    w('extern "C" {')
    w("#endif")
    w("")
    for fname, ret, params in api.functions():
        w(f"{ret} {fname}({', '.join(p for p, _ in params) or 'void'});")
    w("")
    w("#ifdef __cplusplus")
    w('}  // extern "C"')
    w("#endif")
    w("")
    w("#endif  // TARNWICK_WEBGPU_WEBGPU_H_")
    return "\n".join(o) + "\n"


def emit_handles(api):
    o = []
    w = o.append
    w("// Generated by platform/webgpu/gen/generate.py from Dawn's dawn.json. Do not edit.")
    w("#pragma once")
    w("// An owning, reference-counted C++ handle for every WebGPU object.")
    w("")
    w("#include <webgpu/webgpu.h>")
    w("")
    w('#include "tarnwick/webgpu/handle.h"')
    w("")
    w("namespace tarnwick::webgpu {")
    w("")
    for name, _ in sorted(api.entries("object")):
        c = camel(name)
        w(f"using {c} = Handle<WGPU{c}, &wgpu{c}AddRef, &wgpu{c}Release>;")
    w("")
    w("}  // namespace tarnwick::webgpu")
    return "\n".join(o) + "\n"


def emit_layout_table(api):
    o = []
    w = o.append
    w("// Generated by platform/webgpu/gen/generate.py from Dawn's dawn.json. Do not edit.")
    w("#pragma once")
    w("// What the compiler makes of webgpu.h: every enum and bitmask value, every")
    w("// structure's size and alignment and every field's offset and size, and every")
    w("// declared function with the text of its signature. The layout test compares")
    w("// these with the tables measured against the library.")
    w("")
    w("#include <webgpu/webgpu.h>")
    w("")
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("#include <type_traits>")
    w("")
    w("namespace tarnwick::webgpu::layout {")
    w("")
    w("struct EnumValue { const char* type; const char* member; std::uint64_t value; std::size_t type_size; };")
    w("struct Field { const char* type; const char* field; std::size_t offset; std::size_t size; };")
    w("struct Function { const char* name; const char* returns; const char* parameters; };")
    w("")
    w("// A structure's own row has field \"-\", its size as offset and its alignment as size.")
    w("inline constexpr Field kFields[] = {")
    w('    {"WGPUChainedStruct", "-", sizeof(WGPUChainedStruct), alignof(WGPUChainedStruct)},')
    w('    {"WGPUChainedStruct", "next", offsetof(WGPUChainedStruct, next), sizeof(WGPUChainedStruct::next)},')
    w('    {"WGPUChainedStruct", "sType", offsetof(WGPUChainedStruct, sType), sizeof(WGPUChainedStruct::sType)},')
    for name, entry in api.structures():
        c = f"WGPU{camel(name)}"
        w(f'    {{"{c}", "-", sizeof({c}), alignof({c})}},')
        for _, cname, _ in api.struct_members(name, entry):
            w(f'    {{"{c}", "{cname}", offsetof({c}, {cname}), sizeof({c}::{cname})}},')
    w("};")
    w("")
    w("inline constexpr EnumValue kEnumValues[] = {")
    for cat in ("enum", "bitmask"):
        for name, entry in api.entries(cat):
            c = f"WGPU{camel(name)}"
            for v in entry["values"]:
                member = f"{c}_{camel(v['name'])}"
                w(f'    {{"{c}", "{member}", static_cast<std::uint64_t>({member}), sizeof({c})}},')
    w("};")
    w("")
    w("inline constexpr Function kFunctions[] = {")
    functions = api.functions()
    for fname, ret, params in functions:
        w(f'    {{"{fname}", "{ret}", "{", ".join(p for p, _ in params)}"}},')
    w("};")
    w("")
    w("// The signatures above are the ones declared: checked here by the compiler.")
    for fname, ret, params in functions:
        types = ", ".join(t for _, t in params)
        w(f"static_assert(std::is_same_v<decltype({fname}), {ret}({types})>);")
    w("")
    w("}  // namespace tarnwick::webgpu::layout")
    return "\n".join(o) + "\n"


def read_function_names(path):
    names = set()
    with open(path, encoding="utf-8") as f:
        for i, line in enumerate(f):
            if i == 0 or not line.strip():
                continue
            names.add(line.split("\t")[0])
    return names


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    default_json = os.path.normpath(os.path.join(root, "..", "..", "..", "shared", "webgpu", "dawn.json"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", default=default_json)
    parser.add_argument("--functions", default=None)
    parser.add_argument("--out", default=root)
    args = parser.parse_args()

    with open(args.json, encoding="utf-8") as f:
        api = Api(json.load(f))

    functions_tsv = args.functions or os.path.join(os.path.dirname(args.json), "functions.tsv")
    if os.path.exists(functions_tsv):
        want = read_function_names(functions_tsv)
        have = {name for name, _, _ in api.functions()}
        if want != have:
            sys.exit(f"generate.py: functions differ from {functions_tsv}:\n"
                     f"  missing: {sorted(want - have)}\n  extra: {sorted(have - want)}")

    outputs = {
        os.path.join("include", "webgpu", "webgpu.h"): emit_header(api),
        os.path.join("include", "tarnwick", "webgpu", "handles.h"): emit_handles(api),
        os.path.join("tests", "layout_table.h"): emit_layout_table(api),
    }
    for rel, text in outputs.items():
        path = os.path.join(args.out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
