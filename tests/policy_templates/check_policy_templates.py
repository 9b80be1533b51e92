#!/usr/bin/env python3
"""The Group Policy templates against the service's source.

Checks that policy/nxr.admx and policy/en-US/nxr.adml are well-formed XML, that every
setting of the ADMX is a machine setting whose one element writes a REG_MULTI_SZ value
(multiText), a REG_DWORD (decimal, or boolean as 1 and 0) or a REG_SZ (text), that the ADML has every string and presentation the ADMX
refers to, and that the registry key and the value names the ADMX writes are those the service
reads: each must stand as a string literal in the service's source (src/, without the platform
layer), so that renaming either side fails this check. A number's range and default in the
templates must be the service's own (its constants named in DECIMAL_VALUES).

Use: check_policy_templates.py SOURCE_DIR   (prints one line per finding; exit status 0 when
there is none)
"""
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
# A C or C++ string literal, with an optional encoding prefix; adjacent literals are not joined.
LITERAL = re.compile(r'(?:u8|[uUL])?"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"\\\\": "\\", '\\"': '"', "\\'": "'", "\\n": "\n", "\\t": "\t", "\\0": "\0"}
# For each REG_DWORD value: the service's constants for its lowest and highest value and its
# default (what the service uses without the value).
DECIMAL_VALUES = {
    "MaxDevicesPerClient": ("kMaxDevicesPerClientLowest", "kMaxDevicesPerClientHighest", "kDefaultMaxDevicesPerClient"),
}
# "constexpr <type> NAME = NUMBER;"
CONSTANT = re.compile(r"constexpr\s+[\w:]+\s+(\w+)\s*=\s*(\d+)u?\s*;")


def literals_in(paths):
    """Every string literal of the files, unescaped (simple escapes only)."""
    found = set()
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        text = re.sub(r"//[^\n]*", "", text)  # comments may mention names without being them
        text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
        for match in LITERAL.finditer(text):
            found.add(re.sub(r"\\.", lambda m: ESCAPES.get(m.group(0), m.group(0)), match.group(1)))
    return found


def constants_in(paths):
    """The integer constants of the files, by name."""
    found = {}
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for name, number in CONSTANT.findall(f.read()):
                found[name] = int(number)
    return found


def refs(text, kind):
    """The names X of "$(kind.X)" in an attribute."""
    match = re.fullmatch(r"\$\(" + kind + r"\.([A-Za-z0-9_]+)\)", text or "")
    return match.group(1) if match else None


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-2])
        return 2
    source = sys.argv[1]
    problems = []
    trees = {}
    for name in ("policy/nxr.admx", "policy/en-US/nxr.adml"):
        try:
            trees[name] = ET.parse(os.path.join(source, name))
        except (OSError, ET.ParseError) as error:
            problems.append("%s is not well-formed XML: %s" % (name, error))
    if problems:
        for p in problems:
            print("FAIL " + p)
        return 1
    admx = trees["policy/nxr.admx"].getroot()
    adml = trees["policy/en-US/nxr.adml"].getroot()

    strings = {s.get("id"): (s.text or "") for s in adml.iterfind("p:resources/p:stringTable/p:string", NS)}
    presentations = {p.get("id"): p for p in adml.iterfind("p:resources/p:presentationTable/p:presentation", NS)}

    keys = set()
    values = []  # (policy, value name)
    decimals = []  # (policy, element, presentation)
    policies = admx.findall("p:policies/p:policy", NS)
    if not policies:
        problems.append("nxr.admx defines no policy")
    for policy in policies:
        name = policy.get("name")
        if policy.get("class") != "Machine":
            problems.append("policy %s: class %r, not Machine (the service reads HKLM)" % (name, policy.get("class")))
        keys.add(policy.get("key"))
        for attribute in ("displayName", "explainText"):
            ref = refs(policy.get(attribute), "string")
            if ref is None or ref not in strings:
                problems.append("policy %s: %s %r has no string in nxr.adml" % (name, attribute, policy.get(attribute)))
        found_elements = policy.find("p:elements", NS)
        elements = list(found_elements) if found_elements is not None else []
        kind = elements[0].tag.replace("{%s}" % NS["p"], "") if len(elements) == 1 else None
        if kind not in ("multiText", "decimal", "boolean", "text"):
            problems.append("policy %s: must have exactly one multiText, decimal, boolean or text element (a "
                            "REG_MULTI_SZ, REG_DWORD or REG_SZ value)" % name)
            continue
        if kind == "boolean":
            # The service reads a REG_DWORD of 1 or 0.
            written = [elements[0].find("p:%s/p:decimal" % which, NS) for which in ("trueValue", "falseValue")]
            if [w.get("value") if w is not None else None for w in written] != ["1", "0"]:
                problems.append("policy %s: its boolean element must write the REG_DWORD 1 and 0" % name)
        if kind == "text" and elements[0].get("expandable", "false") != "false":
            problems.append("policy %s: its text element is expandable; the service reads a REG_SZ" % name)
        if kind == "decimal" and elements[0].get("storeAsText", "false") != "false":
            problems.append("policy %s: its decimal element is stored as text; the service reads a REG_DWORD" % name)
        element = elements[0]
        if element.get("key") not in (None, policy.get("key")):
            problems.append("policy %s: its element writes under another key, %s" % (name, element.get("key")))
        values.append((name, element.get("valueName")))
        presentation = presentations.get(refs(policy.get("presentation"), "presentation"))
        box = {"multiText": "multiTextBox", "decimal": "decimalTextBox", "boolean": "checkBox",
               "text": "textBox"}[kind]
        if presentation is None:
            problems.append("policy %s: presentation %r is not in nxr.adml" % (name, policy.get("presentation")))
        elif [b.get("refId") for b in presentation.findall("p:" + box, NS)] != [element.get("id")]:
            problems.append("policy %s: its presentation shows no %s for element %s" % (name, box, element.get("id")))
        if kind == "decimal":
            decimals.append((name, element, presentation))
        help_text = strings.get(refs(policy.get("explainText"), "string"), "")
        if element.get("valueName") not in help_text:
            problems.append("policy %s: its explanation does not name the value %s" % (name, element.get("valueName")))
    for category in admx.iterfind("p:categories/p:category", NS):
        if refs(category.get("displayName"), "string") not in strings:
            problems.append("category %s has no display name in nxr.adml" % category.get("name"))
    for definition in admx.iterfind("p:supportedOn/p:definitions/p:definition", NS):
        if refs(definition.get("displayName"), "string") not in strings:
            problems.append("supportedOn %s has no display name in nxr.adml" % definition.get("name"))

    names = [v for _, v in values]
    if len(set(names)) != len(names):
        problems.append("nxr.admx must write distinct values, one per setting; it writes %s" % names)
    if len(keys) != 1:
        problems.append("the settings must write under one key; nxr.admx names %s" % sorted(k or "" for k in keys))

    sources = sorted(
        path
        for pattern in ("src/**/*.h", "src/**/*.cpp")
        for path in glob.glob(os.path.join(source, pattern), recursive=True)
        if os.sep + "platform" + os.sep not in path
    )
    if not sources:
        problems.append("src/ has no source: the names the service reads cannot be compared")
    else:
        found = literals_in(sources)
        for key in keys:
            spellings = {key, "HKLM\\" + (key or ""), "HKEY_LOCAL_MACHINE\\" + (key or "")}
            if not spellings & found:
                problems.append("the key %s of nxr.admx is not a string literal of the service (src/)" % key)
        for policy, value in values:
            if value not in found:
                problems.append("policy %s writes the value %s, which is not a string literal of the service (src/)" % (policy, value))
        constants = constants_in(sources)
        for policy, element, presentation in decimals:
            value = element.get("valueName")
            if value not in DECIMAL_VALUES:
                problems.append("policy %s: no range of the service is known for its number %s" % (policy, value))
                continue
            names_of = dict(zip(("minValue", "maxValue", "defaultValue"), DECIMAL_VALUES[value]))
            box = presentation.find("p:decimalTextBox", NS) if presentation is not None else None
            written = {"minValue": element.get("minValue"), "maxValue": element.get("maxValue"),
                       "defaultValue": box.get("defaultValue") if box is not None else None}
            for attribute, constant in names_of.items():
                if constant not in constants:
                    problems.append("policy %s: the service has no constant %s" % (policy, constant))
                elif written[attribute] != str(constants[constant]):
                    problems.append("policy %s: %s is %s in the templates, the service's %s is %d"
                                    % (policy, attribute, written[attribute], constant, constants[constant]))

    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("ok: both templates well-formed; %s writes %s under HKLM\\%s, as the service reads them"
              % ("nxr.admx", " and ".join(names), next(iter(keys))))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
