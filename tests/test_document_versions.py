"""loads_all reads each document of a stream under its own %YAML directive,
on every road: a directive covers its own document only, and a document
without one reads as the options say. The options' precedence is the one
loads applies to a single text, taken document by document."""

import logging

import pytest

import quillfern as q
from quillfern import exceptions as qe

Y11 = q.OPT_YAML_1_1
KC = q.OPT_KESTIL_COMPAT
UP = q.OPT_UPGRADE_1_1

ROADS = {
    "plain": lambda text, option: q.loads_all(text, option=option),
    "annotated": lambda text, option: q.loads_all(text, option=option | q.OPT_ANNOTATED),
    "round trip": lambda text, option: [d.to_dict() for d in q.loads_all(text, option=option | q.OPT_ROUND_TRIP)],
}


def typed(v):
    """A loaded value with every type spelled out (True is not 1, an
    annotated str is a str), so roads compare by what they return."""
    if isinstance(v, dict):
        return {typed(k): typed(x) for k, x in v.items()}
    if isinstance(v, list):
        return [typed(x) for x in v]
    for t in (bool, int, float, str):
        if isinstance(v, t):
            return t.__name__, t(v)
    return v


# stream, option, the value of each document (every document reads `yes`,
# one also `010`, under its rules)
STREAMS = [
    # the examples of a directive on a later document
    ("%YAML 1.1\n---\nyes\n...\n%YAML 1.2\n---\nyes\n", 0, [True, "yes"]),
    ("yes\n...\n%YAML 1.1\n---\nyes\n", 0, ["yes", True]),
    # a document without a directive after one with it reads as the options say
    ("%YAML 1.1\n---\nyes\n...\n---\nyes\n", 0, [True, "yes"]),
    ("%YAML 1.1\n---\nyes\n...\n---\nyes\n", Y11, [True, True]),
    ("%YAML 1.2\n---\nyes\n...\n---\nyes\n", Y11, ["yes", True]),
    ("%YAML 1.2\n---\nyes\n...\n---\nyes\n", UP, ["yes", True]),
    ("yes\n...\n%YAML 1.2\n---\nyes\n...\n%YAML 1.1\n---\nyes\n", Y11, [True, "yes", True]),
    # any version but 1.1 reads as 1.2; the numbers are read as numbers
    ("yes\n...\n%YAML 1.3\n---\nyes\n", Y11, [True, "yes"]),
    ("yes\n...\n%YAML 01.01 # c\n---\nyes\n", 0, ["yes", True]),
    ("yes\n...\n%YAML 1.10\n---\nyes\n", Y11, [True, "yes"]),
    # a number too large to hold names no version: the options decide, as for one document
    ("yes\n...\n%YAML 1.99999999999\n---\nyes\n", Y11, [True, True]),
    # the compatibility mode reads every document its own way
    ("%YAML 1.2\n---\n[yes, y]\n...\n%YAML 1.1\n---\n[yes, y]\n", KC, [[True, "y"], [True, "y"]]),
    # the directive among others, an empty document, a collection of scalars
    ("a: 1\n...\n%TAG !e! tag:e,2000:\n%YAML 1.1\n---\n[yes, 010, !e!x on]\n", 0,
     [{"a": 1}, [True, 8, "on"]]),
    ("%YAML 1.1\n--- \n...\n---\n[yes, 010]\n", 0, [None, ["yes", "010"]]),
    ("%YAML 1.1\n---\n{yes: 010}\n...\n%YAML 1.2\n---\n{yes: 010}\n", 0, [{True: 8}, {"yes": "010"}]),
    # a directive after a leading document end is the first document's
    ("...\n%YAML 1.1\n---\nyes\n", 0, [True]),
    # an indented line is content, not a directive
    ("  %YAML 1.1\n---\nyes\n", 0, ["%YAML 1.1", "yes"]),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("text, option, want", STREAMS)
def test_each_document_reads_under_its_own_directive_on_every_road(road, text, option, want):
    assert typed(ROADS[road](text, option)) == typed(want)


@pytest.mark.parametrize("text, option", [
    ("%YAML 1.1\n---\nyes\n", 0), ("%YAML 1.2\n---\nyes\n", Y11), ("%YAML 1.3\n---\nyes\n", Y11),
    ("%YAML 01.01 # c\n---\nyes\n", 0), ("%YAML 1.99999999999\n---\nyes\n", Y11),
    ("%YAML 99999999999.1\n---\nyes\n", Y11)])
def test_one_document_reads_as_the_first_of_a_stream(text, option):
    want = typed(q.loads_all(text, option=option)[0])
    assert typed(q.loads(text, option=option)) == want
    assert typed(q.loads(text, option=option | q.OPT_ROUND_TRIP).to_dict()) == want


def test_round_trip_documents_keep_their_own_reading_for_new_values():
    one, two = q.loads_all("%YAML 1.1\n---\na: x\n...\n---\na: x\n", option=q.OPT_ROUND_TRIP)
    one["a"] = two["a"] = "1:30"  # a str that 1.1 would read as an int is quoted there only
    assert one.to_yaml() == b'%YAML 1.1\n---\na: "1:30"\n...\n'
    assert two.to_yaml() == b"---\na: 1:30\n"
    assert q.loads_all(one.to_yaml() + two.to_yaml()) == [{"a": "1:30"}, {"a": "1:30"}]


WARNED = "%YAML 1.1\n---\n- on\n...\n---\n- off\n...\n%YAML 1.2\n---\n- y\n"


@pytest.mark.parametrize("option, lines", [
    (0, {3}),
    (Y11, {3, 6}),
    # the compatibility rules warn where the option or the directive says 1.1
    (KC, {3, 6}),
])
@pytest.mark.parametrize("road", ROADS)
def test_yaml_1_1_warnings_come_from_the_documents_read_under_1_1(road, option, lines, caplog):
    with caplog.at_level(logging.WARNING, logger="quillfern"):
        ROADS[road](WARNED, option | q.OPT_YAML_1_1_WARN)
    warned = {int(r.getMessage().split(" at line ")[1].split(",")[0]) for r in caplog.records}
    assert warned == lines


@pytest.mark.parametrize("road", ROADS)
def test_duplicate_keys_are_judged_under_each_documents_rules(road):
    # yes and true are one key under 1.1 only
    text = "yes: 1\ntrue: 2\n...\n%YAML 1.1\n---\nyes: 1\ntrue: 2\n"
    with pytest.raises(qe.QuillfernDuplicateKeyError) as info:
        ROADS[road](text, q.OPT_DUPLICATE_KEYS_ERROR)
    assert (info.value.line, info.value.column) == (7, 1)
    got = ROADS[road]("%YAML 1.1\n---\nx: 1\n...\n---\nyes: 1\ntrue: 2\n", q.OPT_DUPLICATE_KEYS_ERROR)
    assert typed(got) == typed([{"x": 1}, {"yes": 1, True: 2}])
