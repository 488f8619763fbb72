"""AQL as the stand-in executes it, checked through python-arango against the
documented results."""

import pytest
from arango.exceptions import AQLQueryExecuteError

# --- type and value order ----------------------------------------------------------

LESS_THAN = [
    "null < false", "null < true", "null < 0", "null < ''", "null < ' '", "null < '0'",
    "null < 'abc'", "null < [ ]", "null < { }", "false < true", "false < 0", "false < ''",
    "false < ' '", "false < '0'", "false < 'abc'", "false < [ ]", "false < { }",
    "true < 0", "true < ''", "true < ' '", "true < '0'", "true < 'abc'", "true < [ ]",
    "true < { }", "0 < ''", "0 < ' '", "0 < '0'", "0 < 'abc'", "0 < [ ]", "0 < { }",
    "'' < ' '", "'' < '0'", "'' < 'abc'", "'' < [ ]", "'' < { }", "[ ] < { }",
    "[ ] < [ 0 ]", "[ 1 ] < [ 2 ]", "[ 1, 2 ] < [ 2 ]", "[ 99, 99 ] < [ 100 ]",
    "[ false ] < [ true ]", "[ false, 1 ] < [ false, '' ]",
    "{ } < { 'a' : 1 }", "{ 'a' : 1 } < { 'a' : 2 }", "{ 'b' : 1 } < { 'a' : 0 }",
    "{ 'a' : { 'c' : true } } < { 'a' : { 'c' : 0 } }",
    "{ 'a' : { 'c' : true, 'a' : 0 } } < { 'a' : { 'c' : false, 'a' : 1 } }",
]


def test_type_and_value_order_follows_the_documented_table(aql):
    exprs = ", ".join(f"[{c}, {c.replace(' < ', ' >= ')}]" for c in LESS_THAN)
    rows = aql(f"RETURN [{exprs}]")[0]
    assert rows == [[True, False]] * len(LESS_THAN)


@pytest.mark.parametrize("expr", [
    "{ } == { 'a' : null }",
    "{ 'a' : 1, 'b' : 2 } == { 'b' : 2, 'a' : 1 }",
    "1 == 1.0",
    "null == null",
])
def test_documented_equalities_hold(aql, expr):
    assert aql(f"RETURN {expr}") == [True]


def test_strings_order_by_the_server_collation_not_by_code_point(aql):
    rows = aql("FOR v IN ['b', 'B', 'a', 'A', '__missing__', 'Zeta', 'é', 'f', '10', '9'] "
               "SORT v RETURN v")
    assert rows == ["__missing__", "10", "9", "A", "a", "B", "b", "é", "f", "Zeta"]
    assert aql("RETURN ['a' < 'B', 'B' < 'b', 'abc' == 'ABC', MAX(['Zeta', 'b'])]") == \
        [[True, True, False, "Zeta"]]


def test_sort_uses_type_order_across_mixed_values(aql):
    rows = aql("FOR v IN [ {}, 'a', [], 1, true, null, false, -1, '' ] SORT v RETURN v")
    assert rows == [None, False, True, -1, 1, "", "a", [], {}]
    rows = aql("FOR v IN [ 3, 1, 2 ] SORT v DESC RETURN v")
    assert rows == [3, 2, 1]


# --- operators ---------------------------------------------------------------------

@pytest.mark.parametrize("expr, expected", [
    ("0 == null", False), ("1 > 0", True), ("true != null", True), ("45 <= 'yikes!'", True),
    ("65 != '65'", True), ("65 == 65", True), ("1.23 > 1.32", False),
    ("1.5 IN [ 2, 3, 1.5 ]", True), ("'foo' IN null", False), ("42 NOT IN [ 17, 40, 50 ]", True),
    ("'abc' == 'abc'", True), ("'abc' == 'ABC'", False), ("'foo' LIKE 'f%'", True),
    ("'foo' NOT LIKE 'f%'", False), ("'foo' =~ '^f[o].$'", True), ("'foo' !~ '[a-z]+bar$'", True),
    ("'abc' LIKE 'a%'", True), ("'abc' LIKE '_bc'", True), ("'a_b_foo' LIKE 'a\\\\_b\\\\_foo'", True),
    ("[ 1, 2, 3 ] ALL IN [ 2, 3, 4 ]", False), ("[ 1, 2, 3 ] ALL IN [ 1, 2, 3 ]", True),
    ("[ 1, 2, 3 ] NONE IN [ 3 ]", False), ("[ 1, 2, 3 ] NONE IN [ 23, 42 ]", True),
    ("[ 1, 2, 3 ] ANY IN [ 4, 5, 6 ]", False), ("[ 1, 2, 3 ] ANY IN [ 1, 42 ]", True),
    ("[ 1, 2, 3 ] ANY == 2", True), ("[ 1, 2, 3 ] ANY == 4", False),
    ("[ 1, 2, 3 ] ANY > 0", True), ("[ 1, 2, 3 ] ANY <= 1", True),
    ("[ 1, 2, 3 ] NONE < 99", False), ("[ 1, 2, 3 ] NONE > 10", True),
    ("[ 1, 2, 3 ] ALL > 2", False), ("[ 1, 2, 3 ] ALL > 0", True), ("[ 1, 2, 3 ] ALL >= 3", False),
    ("['foo', 'bar'] ALL != 'moo'", True), ("['foo', 'bar'] NONE == 'bar'", False),
    ("['foo', 'bar'] ANY == 'foo'", True), ("[ 1, 2, 3 ] AT LEAST (2) IN [ 2, 3, 4 ]", True),
    ("['foo', 'bar'] AT LEAST (1+1) == 'foo'", False),
    ("1 || 7", 1), ("null || 'foo'", "foo"), ("null && true", None), ("true && 23", 23),
    ("25 > 1 && 42 != 7", True), ("22 IN [ 23, 42 ] || 23 NOT IN [ 22, 7 ]", True),
    ("25 != 25", False), ("!0", True), ("NOT 'x'", False),
    ("1 + 'a'", 1), ("1 + '99'", 100), ("1 + null", 1), ("null + 1", 1), ("3 + [ ]", 3),
    ("24 + [ 2 ]", 26), ("24 + [ 2, 4 ]", 24), ("25 - null", 25), ("17 - true", 16),
    ("23 * { }", 0), ("5 * [ 7 ]", 35), ("24 / '12'", 2), ("1 / 0", None), ("23 % 7", 2),
    ("-(-5)", 5), ("+'9.5'", 9.5), ("13.0 / 0.1", 130),
    ("2010..2013", [2010, 2011, 2012, 2013]), ("3..1", [3, 2, 1]),
    ("1 > 0 ? 'yes' : 'no'", "yes"), ("0 ? 'yes' : 'no'", "no"),
    ("'value' ? : 'fallback'", "value"), ("null ? : 'fallback'", "fallback"),
    ("{ a: { b: [ 10, 20, 30 ] } }.a.b[-1]", 30), ("{ a: 1 }['a']", 1), ("[1, 2][5]", None),
    ("null.a.b", None), ("'str'.length", None),
])
def test_operators_give_the_documented_results(aql, expr, expected):
    assert aql(f"RETURN {expr}") == [expected]


def test_division_by_zero_is_a_warning_not_an_error(db):
    cursor = db.aql.execute("RETURN 1 / 0")
    assert list(cursor) == [None]
    assert [w["code"] for w in cursor.warnings()] == [1562]


def test_array_expansion_and_contraction(aql):
    users = [{"name": "john", "friends": [{"name": "tina", "age": 43},
                                          {"name": "helga", "age": 52},
                                          {"name": "alfred", "age": 34}]},
             {"name": "yves", "friends": [{"name": "sergei", "age": 27}]}]
    assert aql("FOR u IN @users RETURN u.friends[*].name", {"users": users}) == \
        [["tina", "helga", "alfred"], ["sergei"]]
    assert aql("RETURN (FOR u IN @users RETURN u.friends[*].name)[**]", {"users": users}) == \
        [["tina", "helga", "alfred", "sergei"]]
    assert aql("LET arr = [ [ 1, 2 ], 3, [ 4, 5 ], 6 ] RETURN arr[** FILTER CURRENT % 2 == 0]") \
        == [[2, 4, 6]]
    rows = aql("""FOR u IN @users RETURN u.friends[* FILTER CONTAINS(CURRENT.name, "a")
                  AND CURRENT.age > 40 LIMIT 2 RETURN CONCAT(CURRENT.name, " is ", CURRENT.age)]""",
               {"users": users})
    assert rows == [["tina is 43", "helga is 52"], []]
    assert aql("FOR u IN @users RETURN u.friends[* LIMIT 1, 2].name", {"users": users}) == \
        [["helga", "alfred"], []]


def test_keywords_and_function_names_are_case_insensitive_and_comments_ignored(aql):
    rows = aql("""/* leading */ for x in [3, 1, 2] // a line comment
                  filter x > 1 sort x desc return distinct length(to_string(x)) + X""".replace(
        "+ X", "+ x"))
    assert rows == [4, 3]


def test_quoted_names_and_bind_parameters_for_attributes(aql, db):
    db.create_collection("filter")
    db.collection("filter").insert({"sort": 1, "attr": "v"})
    assert aql("FOR f IN `filter` RETURN [f.`sort`, f[@name], f.@name]", {"name": "attr"}) == \
        [[1, "v", "v"]]
    assert aql("FOR d IN @@coll RETURN d.sort", {"@coll": "filter"}) == [1]


# --- functions ---------------------------------------------------------------------

@pytest.mark.parametrize("expr, expected", [
    ('CONCAT("foo", "bar", "baz")', "foobarbaz"), ("CONCAT(1, 2, 3)", "123"),
    ('CONCAT(null, false, 0, true, "")', "false0true"),
    ('CONCAT([5, 6], {foo: "bar"})', '[5,6]{"foo":"bar"}'),
    ('CONCAT( [ "foo", "bar", "baz" ] )', "foobarbaz"),
    ('CONCAT( [null, false, 0, true, ""] )', "false0true"),
    ('CONCAT_SEPARATOR(", ", "foo", "bar", "baz")', "foo, bar, baz"),
    ('CONCAT_SEPARATOR(", ", 1, 2, 3)', "1, 2, 3"),
    ('CONCAT_SEPARATOR(", ", null, false, 0, true, "")', "false, 0, true, "),
    ('CONCAT_SEPARATOR(", ", [5, 6], {foo: "bar"})', '[5,6], {"foo":"bar"}'),
    ('CONCAT_SEPARATOR(", ", ["foo", "bar", "baz"])', "foo, bar, baz"),
    ('CONCAT_SEPARATOR(", ", [[5, 6], {foo: "bar"}])', '[5,6], {"foo":"bar"}'),
    ('CONTAINS("foobarbaz", "bar")', True), ('CONTAINS("foobarbaz", "horse")', False),
    ('CONTAINS("foobarbaz", "bar", true)', 3), ('CONTAINS("foobarbaz", "horse", true)', -1),
    ('LEFT("foobar", 3)', "foo"), ('LEFT("foobar", 10)', "foobar"),
    ('RIGHT("foobar", 3)', "bar"), ('RIGHT("foobar", 10)', "foobar"),
    ('SUBSTRING("Holy Guacamole!", 5)', "Guacamole!"),
    ('SUBSTRING("Holy Guacamole!", 10, 4)', "mole"),
    ('SUBSTRING("Holy Guacamole!", -5, 4)', "mole"),
    ('SPLIT( "foo-bar-baz", "-" )', ["foo", "bar", "baz"]),
    ('SPLIT( "foo-bar-baz", "-", 1 )', ["foo"]),
    ('SPLIT( "foo, bar & baz", [ ", ", " & " ] )', ["foo", "bar", "baz"]),
    ('STARTS_WITH("foobar", "foo")', True), ('STARTS_WITH("foobar", "baz")', False),
    ('STARTS_WITH("foobar", ["bar", "foo"])', True),
    ('STARTS_WITH("foobar", ["bar", "baz"])', False),
    ('TRIM("foo bar")', "foo bar"), ('TRIM("  foo bar  ")', "foo bar"),
    ('TRIM("--==[foo-bar]==--", "-=[]")', "foo-bar"), ('TRIM("  foobar\\t \\r\\n ")', "foobar"),
    ('TRIM(";foo;bar;baz, ", ",; ")', "foo;bar;baz"),
    ('LOWER("AVOcado")', "avocado"), ('UPPER("AVOcado")', "AVOCADO"),
    ('[LIKE("cart", "ca_t"), LIKE("carrot", "ca_t"), LIKE("carrot", "ca%t")]',
     [True, False, True]),
    ('[LIKE("foo bar baz", "bar"), LIKE("foo bar baz", "%bar%"), LIKE("bar", "%bar%")]',
     [False, True, True]),
    ('[LIKE("FoO bAr BaZ", "fOo%bAz"), LIKE("FoO bAr BaZ", "fOo%bAz", true)]', [False, True]),
    ('REGEX_TEST("the quick brown fox", "the.*fox")', True),
    ('REGEX_TEST("the quick brown fox", "^(a|the)\\\\s+(quick|slow).*f.x$")', True),
    ('REGEX_TEST("the\\nquick\\nbrown\\nfox", "^the(\\n[a-w]+)+\\nfox$")', True),
    ('REGEX_TEST("ABC", "abc", true)', True),
    # null handling: string functions read null as the empty string
    ("LOWER(null)", ""), ("UPPER(null)", ""), ("CONTAINS(null, 'a')", False),
    ("LEFT(null, 2)", ""), ("RIGHT(null, 2)", ""), ("SUBSTRING(null, 1)", ""),
    ("CONCAT('a', null, 'b')", "ab"), ("LENGTH(null)", 0), ("STARTS_WITH(null, 'a')", False),
    ("TO_STRING(null)", ""), ("TRIM(null)", ""),
    # the casting rules as documented
    ("!!1", True), ("!!0", False), ("!!-0.0", False), ("not not 1", True),
    ('!!"non-empty string"', True), ('!!""', False),
    ("+'5'", 5), ("+[8]", 8), ("+[8,9]", 0), ("+{}", 0),
    ("-'5'", -5), ("-[8]", -8), ("-[8,9]", 0), ("-{}", 0),
    ("TO_STRING(null)", ""), ("TO_STRING(true)", "true"), ("TO_STRING(false)", "false"),
    ("TO_STRING(123)", "123"), ("TO_STRING(+1.23)", "1.23"), ("TO_STRING(-1.23)", "-1.23"),
    ("TO_STRING(0.0000002)", "2e-7"), ("TO_STRING( [1, 2, 3] )", "[1,2,3]"),
    ('TO_STRING( { foo: "bar", baz: null } )', '{"foo":"bar","baz":null}'),
    ("TO_ARRAY(false)", [False]), ("TO_ARRAY(true)", [True]), ("TO_ARRAY(5)", [5]),
    ('TO_ARRAY("foo")', ["foo"]), ('TO_ARRAY([1, 2, "foo"])', [1, 2, "foo"]),
    ("TO_ARRAY({foo: 1, bar: 2, baz: [3, 4, 5]})", [1, 2, [3, 4, 5]]),
    # lengths and casts
    ("LENGTH('Löwe')", 4), ("LENGTH([1, 2, 3])", 3), ("LENGTH({a: 1, b: 2})", 2),
    ("LENGTH(true)", 1), ("LENGTH(123.5)", 5), ("COUNT([null, null])", 2),
    ("TO_NUMBER('  12 ')", 12), ("TO_NUMBER('x')", 0), ("TO_NUMBER([3])", 3),
    ("TO_NUMBER([1, 2])", 0), ("TO_NUMBER(true)", 1), ("TO_NUMBER(null)", 0),
    ("TO_STRING(12)", "12"), ("TO_STRING(1.5)", "1.5"), ("TO_STRING([1, 'a'])", '[1,"a"]'),
    ("TO_STRING({a: null})", '{"a":null}'), ("TO_STRING(true)", "true"),
    ("TO_BOOL(0)", False), ("TO_BOOL('')", False), ("TO_BOOL(' ')", True), ("TO_BOOL([])", True),
    ("TO_BOOL({})", True), ("TO_BOOL(null)", False), ("TO_ARRAY(null)", []),
    ("TO_ARRAY(1)", [1]), ("TO_ARRAY({a: 1})", [1]),
    ("[IS_NULL(null), IS_NULL(0), IS_ARRAY([]), IS_ARRAY({}), IS_STRING(''), IS_NUMBER('1'),"
     " IS_OBJECT({}), IS_OBJECT([])]", [True, False, True, False, True, False, True, False]),
    # documents and arrays
    ("HAS({a: null}, 'a')", True), ("HAS({a: 1}, 'b')", False), ("HAS(null, 'a')", False),
    ('!!{ name: "" }.name', False), ('HAS( { name: "" }, "name")', True),
    ("{ name: null }.name == null", True), ("{ }.name == null", True),
    ('HAS( { name: null }, "name" )', True), ('HAS( { }, "name" )', False),
    ('MERGE({ "users": { "name": "Jane" } }, { "users": { "name": "Tom" } })',
     {"users": {"name": "Tom"}}),
    ('MERGE([{ foo: "bar" }, { quux: "quetzalcoatl", ruled: true }, { bar: "baz", foo: "done" }])',
     {"foo": "done", "quux": "quetzalcoatl", "ruled": True, "bar": "baz"}),
    ("MERGE({a: 1})", None),
    ("MERGE({a: 1, b: {x: 1}}, {b: {y: 2}, c: 3})", {"a": 1, "b": {"y": 2}, "c": 3}),
    ("MERGE([{a: 1}, {b: 2}])", {"a": 1, "b": 2}),
    ("UNSET({a: 1, b: 2, c: 3}, 'a', 'c')", {"b": 2}), ("UNSET({a: 1, b: 2}, ['b'])", {"a": 1}),
    ("KEEP({a: 1, b: 2, c: 3}, 'a', 'c')", {"a": 1, "c": 3}),
    ("ATTRIBUTES({b: 1, _a: 2, a: 3}, true, true)", ["a", "b"]),
    ("FIRST([1, 2])", 1), ("FIRST([])", None), ("LAST([1, 2])", 2),
    ("POSITION([2, 4, 6], 4)", True), ("POSITION([2, 4, 6], 5)", False),
    ("POSITION([2, 4, 6], 6, true)", 2), ("POSITION([2, 4, 6], 7, true)", -1),
    ("UNIQUE([1, 2, 1, '1'])", [1, 2, "1"]), ("APPEND([1, 2], [3, 1], true)", [1, 2, 3]),
    ("APPEND([1], 2)", [1, 2]), ("PUSH([1], 1, true)", [1]), ("PUSH([1], 2)", [1, 2]),
    ("FLATTEN([1, [2, [3]]])", [1, 2, [3]]), ("FLATTEN([1, [2, [3]]], 2)", [1, 2, 3]),
    ("SUM([1, 2.5, null])", 3.5), ("SUM( [1, 2, 3, 4] )", 10), ("SUM( [null, -5, 6] )", 1),
    ("SUM( [ ] )", 0), ("SUM(['1'])", None), ("AVERAGE( [5, 2, 9, 2] )", 4.5),
    ("AVERAGE( [ -3, -5, 2 ] )", -2), ("AVERAGE( [ 999, 80, 4, 4, 4, 3, 3, 3 ] )", 137.5),
    ("AVERAGE([])", None), ("MAX( [5, 9, -2, null, 1] )", 9), ("MAX( [ null, null ] )", None),
    ("MIN( [5, 9, -2, null, 1] )", -2), ("MIN( [ null, null ] )", None), ("MAX([1, 'a', null])", "a"), ("MIN([3, null, 2])", 2),
    ("MIN([])", None), ("ABS(-3)", 3), ("FLOOR(2.7)", 2), ("ROUND(2.5)", 3), ("ROUND(-2.5)", -2),
    ("NOT_NULL(null, 0, 1)", 0), ("PARSE_IDENTIFIER('coll/key')",
                                  {"collection": "coll", "key": "key"}),
    ("REVERSE([1, 2])", [2, 1]),
])
def test_functions_give_the_documented_results(aql, expr, expected):
    assert aql(f"RETURN {expr}") == [expected]


def test_dates_come_from_the_server_clock_in_iso_form(aql):
    now, iso = aql("LET n = DATE_NOW() RETURN [n, DATE_ISO8601(n)]")[0]
    assert isinstance(now, int) and now > 1_600_000_000_000
    assert len(iso) == 24 and iso.endswith("Z") and iso[10] == "T"
    assert aql("RETURN DATE_ISO8601(0)") == ["1970-01-01T00:00:00.000Z"]


def test_document_function_both_forms(db, aql):
    db.create_collection("users").insert_many([{"_key": "a", "n": 1}, {"_key": "b", "n": 2}])
    rows = aql("""RETURN [DOCUMENT(users, 'a').n, DOCUMENT(users, 'users/b').n,
                          DOCUMENT('users/a').n, DOCUMENT(users, 'zz'),
                          DOCUMENT(['users/a', 'users/zz', 'users/b'])[*].n,
                          DOCUMENT(@@c, @k).n, DOCUMENT('nope/a')]""", {"@c": "users", "k": "b"})
    assert rows == [[1, 2, 1, None, [1, 2], 2, None]]


# --- statements --------------------------------------------------------------------

@pytest.fixture
def users(db):
    coll = db.create_collection("users")
    coll.insert_many([
        {"_key": "1", "name": "john", "city": "Berlin", "age": 30, "country": "de"},
        {"_key": "2", "name": "anna", "city": "Berlin", "age": 25, "country": "de"},
        {"_key": "3", "name": "otto", "city": "Hamburg", "age": 41, "country": "de"},
        {"_key": "4", "name": "eve", "city": "Paris", "age": 25, "country": "fr"},
        {"_key": "5", "name": "nil", "age": 19},
    ])
    return coll


def test_collect_groups_sorted_by_key_with_count_and_into(aql, users):
    assert aql("FOR u IN users COLLECT city = u.city RETURN { city }") == [
        {"city": None}, {"city": "Berlin"}, {"city": "Hamburg"}, {"city": "Paris"}]
    assert aql("FOR u IN users COLLECT age = u.age WITH COUNT INTO length "
               "RETURN { age, count: length }") == [
        {"age": 19, "count": 1}, {"age": 25, "count": 2}, {"age": 30, "count": 1},
        {"age": 41, "count": 1}]
    assert aql("FOR u IN users COLLECT WITH COUNT INTO length RETURN length") == [5]
    assert aql("FOR u IN users FILTER u.age > 99 COLLECT WITH COUNT INTO n RETURN n") == [0]
    assert aql("FOR u IN users FILTER u.age > 99 COLLECT c = u.city WITH COUNT INTO n "
               "RETURN n") == []
    rows = aql("FOR u IN users FILTER u.country != null "
               "COLLECT country = u.country, city = u.city INTO groups = u.name "
               "RETURN { country, city, names: groups }")
    assert rows == [{"country": "de", "city": "Berlin", "names": ["john", "anna"]},
                    {"country": "de", "city": "Hamburg", "names": ["otto"]},
                    {"country": "fr", "city": "Paris", "names": ["eve"]}]
    rows = aql("FOR u IN users LET name = u.name LET other = 1 "
               "COLLECT city = u.city INTO groups KEEP name "
               "FILTER city == 'Berlin' RETURN groups")
    assert rows == [[{"name": "john"}, {"name": "anna"}]]
    rows = aql("LET top = 1 FOR u IN users FILTER u.city == 'Hamburg' LET n = u.name "
               "COLLECT city = u.city INTO g RETURN [g[*].u.name, ATTRIBUTES(g[0], false, true)]")
    assert rows == [[["otto"], ["n", "u"]]]
    assert aql("LET a = 1 LET b = [2] COLLECT x = b INTO g RETURN g") == [[{"a": 1, "b": [2]}]]


def test_collect_aggregate(aql, users):
    rows = aql("FOR u IN users COLLECT country = u.country AGGREGATE n = COUNT(), "
               "lo = MIN(u.age), hi = MAX(u.age), total = SUM(u.age), names = PUSH(u.name), "
               "ages = UNIQUE(u.age) RETURN { country, n, lo, hi, total, names, ages }")
    assert rows[1] == {"country": "de", "n": 3, "lo": 25, "hi": 41, "total": 96,
                       "names": ["john", "anna", "otto"], "ages": [30, 25, 41]}
    assert aql("FOR u IN users COLLECT AGGREGATE hi = MAX(u.age) RETURN hi") == [41]


def test_collect_hides_the_variables_of_its_scope(db, users):
    with pytest.raises(AQLQueryExecuteError) as e:
        db.aql.execute("FOR u IN users COLLECT c = u.city RETURN u")
    # the name is no longer a variable, so it is read as a collection that does not exist
    assert e.value.error_code == 1203


def test_sort_limit_and_bind_values(aql, users):
    assert aql("FOR u IN users SORT u.age DESC, u.name ASC LIMIT @o, @n RETURN u.name",
               {"o": 1, "n": 3}) == ["john", "anna", "eve"]
    assert aql("FOR u IN users SORT u.age LIMIT 2 RETURN u.age") == [19, 25]
    assert aql("FOR u IN users LIMIT 0 RETURN u") == []
    assert aql("FOR u IN users SORT u.age LIMIT @o + 1, 2 * 1 RETURN u.age", {"o": 1}) == [25, 30]
    assert aql("FOR u IN users SORT u.age LIMIT 3, null RETURN u.age") == [30, 41]
    assert aql("FOR u IN users SORT u.name RETURN DISTINCT u.country") == ["de", "fr", None]


def test_nested_loops_subqueries_and_let(aql, users):
    rows = aql("""FOR c IN ['Berlin', 'Paris']
                    LET people = (FOR u IN users FILTER u.city == c SORT u.name RETURN u.name)
                    FOR p IN people
                      RETURN CONCAT(c, ':', p)""")
    assert rows == ["Berlin:anna", "Berlin:john", "Paris:eve"]
    assert aql("RETURN LENGTH(FOR u IN users FILTER u.age < 26 RETURN 1)") == [3]
    assert aql("RETURN COUNT((FOR u IN users RETURN 1))") == [5]
    assert aql("RETURN LENGTH(users)") == [5]


def test_insert_update_replace_remove_with_old_and_new(aql, users):
    assert aql("INSERT { _key: 'x', a: { b: 1 }, keep: 1 } INTO users RETURN NEW._id") == \
        ["users/x"]
    new = aql("UPDATE 'x' WITH { a: { c: 2 }, keep: null } IN users RETURN NEW")[0]
    assert new["a"] == {"b": 1, "c": 2} and new["keep"] is None
    new = aql("UPDATE { _key: 'x' } WITH { a: { d: 3 }, keep: null } IN users "
              "OPTIONS { mergeObjects: false, keepNull: false } RETURN NEW")[0]
    assert new["a"] == {"d": 3} and "keep" not in new
    old, new = aql("REPLACE { _key: 'x', z: 1 } IN users RETURN [OLD, NEW]")[0]
    assert old["a"] == {"d": 3} and new["z"] == 1 and "a" not in new and old["_rev"] != new["_rev"]
    assert aql("FOR u IN users FILTER u.name == 'nil' UPDATE u WITH { young: true } IN users "
               "RETURN NEW.young") == [True]
    assert aql("REMOVE 'x' IN users RETURN OLD._key") == ["x"]
    assert aql("FOR u IN users FILTER u.city == 'Berlin' REMOVE u IN users LET k = OLD._key "
               "SORT k RETURN k") == ["1", "2"]
    assert aql("FOR u IN users REMOVE u IN users") == []
    assert aql("RETURN LENGTH(users)") == [0]


def test_upsert_documented_examples(aql, db):
    db.create_collection("users")
    q = """UPSERT { name: 'superuser' }
           INSERT { name: 'superuser', logins: 1, dateCreated: DATE_NOW() }
           UPDATE { logins: OLD.logins + 1 } IN users RETURN { old: OLD, new: NEW }"""
    first = aql(q)[0]
    assert first["old"] is None and first["new"]["logins"] == 1
    second = aql(q)[0]
    assert second["old"]["logins"] == 1 and second["new"]["logins"] == 2
    assert second["new"]["_key"] == first["new"]["_key"]
    q = """UPSERT { _key: "mary" }
           INSERT { _key: "mary", name: "Mary", notNeeded: 123 }
           UPDATE { foobar: true, notNeeded: null }
           IN users OPTIONS { keepNull: false } RETURN NEW"""
    assert aql(q)[0]["notNeeded"] == 123
    again = aql(q)[0]
    assert again["foobar"] is True and "notNeeded" not in again and again["name"] == "Mary"
    rows = aql("UPSERT FILTER CURRENT.name == 'Mary' INSERT {} REPLACE { name: 'M2' } IN users "
               "RETURN [OLD.name, NEW.name, NEW._key]")
    assert rows == [["Mary", "M2", "mary"]]


def test_a_later_upsert_sees_what_an_earlier_iteration_wrote(aql, db):
    db.create_collection("c")
    rows = aql("""FOR i IN 1..4
                    UPSERT { _key: 'k' } INSERT { _key: 'k', n: 1 } UPDATE { n: OLD.n + 1 } IN c
                    RETURN [OLD == null, NEW.n]""")
    assert rows == [[True, 1], [False, 2], [False, 3], [False, 4]]
    rows = aql("""FOR d IN [{ _key: 'a', v: 1 }, { _key: 'a', v: 2, w: 1 }]
                    UPSERT { _key: d._key } INSERT d UPDATE d IN c RETURN NEW""")
    assert rows[1]["v"] == 2 and rows[1]["w"] == 1
    assert aql("RETURN LENGTH(c)") == [2]


def test_a_failing_query_rolls_back_all_its_writes(aql, db):
    c = db.create_collection("c")
    c.insert({"_key": "keep", "v": 0})
    with pytest.raises(AQLQueryExecuteError) as e:
        db.aql.execute("""FOR i IN [1, 2, 3]
                            LET k = i == 3 ? 'keep' : CONCAT('n', i)
                            INSERT { _key: k } INTO c
                            RETURN NEW._key""")
    assert e.value.error_code == 1210 and e.value.http_code == 409
    assert sorted(d["_key"] for d in c.all()) == ["keep"]
    with pytest.raises(AQLQueryExecuteError) as e:
        db.aql.execute("""FOR i IN 1..3
                            UPDATE 'keep' WITH { v: i } IN c
                            LET f = i == 3 ? FAIL('stop') : null
                            RETURN NEW.v""")
    assert e.value.error_code == 1569
    assert c.get("keep")["v"] == 0


def test_insert_overwrite_modes(aql, db):
    db.create_collection("c").insert({"_key": "a", "v": 1, "w": 1})
    assert aql("INSERT { _key: 'a', v: 2 } INTO c OPTIONS { overwriteMode: 'ignore' } "
               "RETURN NEW") == [None]
    old, new = aql("INSERT { _key: 'a', v: 3 } INTO c OPTIONS { overwriteMode: 'update' } "
                   "RETURN [OLD.v, NEW]")[0]
    assert old == 1 and new["v"] == 3 and new["w"] == 1
    old, new = aql("INSERT { _key: 'a', v: 4 } INTO c OPTIONS { overwriteMode: 'replace' } "
                   "RETURN [OLD.v, NEW]")[0]
    assert old == 3 and new["v"] == 4 and "w" not in new
    assert aql("INSERT { _key: 'b' } INTO c OPTIONS { overwrite: true } RETURN OLD") == [None]
    with pytest.raises(AQLQueryExecuteError) as e:
        aql("INSERT { _key: 'a' } INTO c OPTIONS { overwriteMode: 'conflict' }")
    assert e.value.error_code == 1210
    with pytest.raises(AQLQueryExecuteError) as e:
        aql("INSERT { _key: 'z' } INTO c OPTIONS { overwriteMode: 'ignore' } RETURN OLD")
    assert e.value.error_code == 1512


def test_ignore_errors_skips_failing_documents(aql, db):
    c = db.create_collection("c")
    c.insert({"_key": "a"})
    rows = aql("FOR k IN ['a', 'b'] INSERT { _key: k } INTO c OPTIONS { ignoreErrors: true } "
               "RETURN NEW._key")
    assert rows == ["b"]
    assert aql("FOR k IN ['zz', 'b'] REMOVE k IN c OPTIONS { ignoreErrors: @ignore } "
               "RETURN OLD._key", {"ignore": True}) == ["b"]
    with pytest.raises(AQLQueryExecuteError) as e:
        aql("FOR k IN ['zz'] REMOVE k IN c OPTIONS { ignoreErrors: k == 'zz' }")
    assert e.value.error_code == 1575


def test_unique_index_is_enforced_on_aql_writes(aql, db):
    c = db.create_collection("commits")
    c.add_index({"type": "persistent", "fields": ["repo", "sha"], "unique": True})
    aql("INSERT { repo: 'r', sha: '1' } INTO commits")
    aql("INSERT { repo: 'r', sha: '0' } INTO commits")
    for q in ("INSERT { repo: 'r', sha: '1' } INTO commits",
              "FOR d IN commits UPDATE d WITH { sha: '1' } IN commits",
              "UPSERT { _key: 'new' } INSERT { _key: 'new', repo: 'r', sha: '1' } UPDATE {} "
              "IN commits"):
        with pytest.raises(AQLQueryExecuteError) as e:
            aql(q)
        assert e.value.error_code == 1210 and e.value.http_code == 409
    c2 = aql("INSERT { repo: 'r', sha: '2' } INTO commits RETURN NEW._key")[0]
    with pytest.raises(AQLQueryExecuteError):
        aql("UPDATE @k WITH { sha: '1' } IN commits", {"k": c2})
    assert aql("FOR d IN commits SORT d.sha RETURN d.sha") == ["0", "1", "2"]


# --- refusals ----------------------------------------------------------------------

@pytest.fixture
def refusal_db(db):
    db.create_collection("c").insert({"_key": "a"})
    db.create_collection("e", edge=True)
    return db


REFUSALS = [
    ("RETURN 1 +", None, 1501, 400),
    ("FOR x IN [1] FILTER x", None, 1501, 400),
    ("RETURN 'a' RETURN 'b'", None, 1501, 400),
    ("FOR x IN [1] RETURN x;", None, 1501, 400),
    ("LET filter = 1 RETURN filter", None, 1501, 400),
    ("UPSERT @s INSERT {} UPDATE {} IN c", {"s": {}}, 1501, 400),
    ("", None, 1502, 400),
    ("RETURN @x", None, 1551, 400),
    ("FOR d IN @@coll RETURN d", None, 1551, 400),
    ("RETURN 1", {"x": 1}, 1552, 400),
    ("RETURN @x", {"x": 1, "y": 2}, 1552, 400),
    ("FOR d IN @@coll RETURN d", {"@coll": 5}, 1553, 400),
    ("FOR d IN nope RETURN d", None, 1203, 404),
    ("FOR d IN @@coll RETURN d", {"@coll": "nope"}, 1203, 404),
    ("INSERT {} INTO nope", None, 1203, 404),
    ("RETURN DOCUMENT(nope, 'x')", None, 1203, 404),
    ("INSERT { _key: 'a' } INTO c", None, 1210, 409),
    ("INSERT { _key: 'bad key' } INTO c", None, 1221, 400),
    ("INSERT { _key: 'x/y' } INTO c", None, 1221, 400),
    ("INSERT { _key: 5 } INTO c", None, 1221, 400),
    ("INSERT { _from: 'c/a' } INTO e", None, 1233, 400),
    ("INSERT { _from: 'c/a', _to: 'not an id' } INTO e", None, 1233, 400),
    ("INSERT { _from: 'c/a', _to: 'c/b/c' } INTO e", None, 1233, 400),
    ("UPDATE 'zz' WITH {} IN c", None, 1202, 404),
    ("REPLACE 'zz' WITH {} IN c", None, 1202, 404),
    ("REMOVE 'zz' IN c", None, 1202, 404),
    ("REMOVE { no_key: 1 } IN c", None, 1226, 400),
    ("INSERT 'text' INTO c", None, 1227, 400),
    ("RETURN NO_SUCH_FUNCTION(1)", None, 1540, 404),
    ("RETURN LENGTH()", None, 1541, 400),
    ("RETURN LEFT('a')", None, 1541, 400),
    ("RETURN CONCAT()", None, 1541, 400),
    ("INSERT {} INTO c FOR d IN c RETURN d", None, 1579, 400),
    ("FOR i IN 1..2 REMOVE 'a' IN c REMOVE 'b' IN c", None, 1579, 400),
    ("FOR i IN [1] INSERT {} INTO c LET n = LENGTH(c) RETURN n", None, 1579, 400),
    ("INSERT {} INTO c RETURN DOCUMENT('c/a')", None, 1579, 400),
    ("FOR x IN null RETURN x", None, 1563, 400),
    ("FOR x IN 'abc' RETURN x", None, 1563, 400),
    ("FOR x IN { a: 1 } RETURN x", None, 1563, 400),
    ("LET x = 1 LET x = 2 RETURN x", None, 1511, 400),
    ("FOR x IN [1] FOR x IN [2] RETURN x", None, 1511, 400),
    ("RETURN c", None, 1568, 400),
    ("FOR x IN [1] LIMIT @n RETURN x", {"n": -1}, 1504, 400),
    ("FOR x IN [1] LIMIT x RETURN x", None, 1504, 400),
    ("FOR x IN [1] LIMIT (RETURN 1) RETURN x", None, 1504, 400),
    ("FOR x IN [1] LIMIT 'a' RETURN x", None, 1504, 400),
    ("RETURN FAIL('why')", None, 1569, 400),
]


@pytest.mark.parametrize("query, bind_vars, error_num, status", REFUSALS)
def test_query_refusals(refusal_db, query, bind_vars, error_num, status):
    with pytest.raises(AQLQueryExecuteError) as e:
        refusal_db.aql.execute(query, bind_vars=bind_vars)
    assert e.value.error_code == error_num
    assert e.value.http_code == status
    assert e.value.error_message.startswith("AQL: ") or error_num == 1502


def test_refused_write_query_leaves_the_collection_unchanged(refusal_db):
    coll = refusal_db.collection("c")
    with pytest.raises(AQLQueryExecuteError):
        refusal_db.aql.execute("FOR k IN ['n1', 'n2', 'bad key'] INSERT { _key: k } INTO c")
    assert coll.count() == 1


def test_reading_before_writing_the_same_collection_is_allowed(aql, refusal_db):
    assert aql("FOR d IN c UPDATE d WITH { seen: true } IN c RETURN NEW.seen") == [True]
    assert aql("LET d = DOCUMENT(c, 'a') UPSERT { _key: 'a' } INSERT {} UPDATE { n: 1 } IN c "
               "RETURN NEW.n") == [1]


# --- the stores' query shapes ----------------------------------------------------------

FENCE = """
LET doc = DOCUMENT(repos, @repo_key)
LET current_token = (doc != null AND HAS(doc, "last_lock_token") AND doc.last_lock_token != null)
    ? TO_NUMBER(doc.last_lock_token) : null
LET current_owner_id = doc != null ? doc.last_lock_owner_id : null
LET stale_token = current_token != null AND @lock_token < current_token
LET owner_conflict = @lock_owner_id != null AND current_token != null
    AND @lock_token == current_token AND current_owner_id != null
    AND current_owner_id != @lock_owner_id
LET accepted = !stale_token AND !owner_conflict
LET ratchet = (
    FOR x IN (accepted ? [1] : [])
        UPSERT { _key: @repo_key }
        INSERT { _key: @repo_key, name: @repo, last_lock_token: @lock_token,
                 last_lock_owner_id: @lock_owner_id, lock_fenced_at: DATE_ISO8601(DATE_NOW()) }
        UPDATE { last_lock_token: @lock_token, last_lock_owner_id: @lock_owner_id,
                 lock_fenced_at: DATE_ISO8601(DATE_NOW()) }
        IN repos
        RETURN 1
)
LET written = LENGTH(
    FOR e IN (accepted ? @entities : [])
        LET d = MERGE(e, { _key: TO_STRING(e._key) })
        UPSERT { _key: d._key }
        INSERT d
        UPDATE UNSET(d, "_key")
        IN code_entities
        RETURN 1
)
RETURN { accepted, stale_token, owner_conflict, current_token, current_owner_id, written }
"""


def test_fenced_batch_write_shape(aql, db):
    db.create_collection("repos").insert({"_key": "r", "name": "r", "config": 1})
    db.create_collection("code_entities")

    def fence(token, owner, entities):
        return aql(FENCE, {"repo": "r", "repo_key": "r", "entities": entities,
                           "lock_token": token, "lock_owner_id": owner})[0]

    row = fence(5, "A", [{"_key": "e1", "a": 1}, {"_key": "e2", "n": {"x": 1}}])
    assert row == {"accepted": True, "stale_token": False, "owner_conflict": False,
                   "current_token": None, "current_owner_id": None, "written": 2}
    assert fence(4, "A", [{"_key": "e3"}])["stale_token"] is True
    assert fence(5, "B", [{"_key": "e3"}])["owner_conflict"] is True
    row = fence(5, "A", [{"_key": "e2", "n": {"y": 2}, "z": None}])
    assert row["accepted"] and row["current_token"] == 5 and row["current_owner_id"] == "A"
    stored = db.collection("code_entities").get("e2")
    assert stored["n"] == {"x": 1, "y": 2} and stored["z"] is None
    assert db.collection("code_entities").count() == 2
    repo = db.collection("repos").get("r")
    assert repo["config"] == 1 and repo["last_lock_token"] == 5
    with pytest.raises(AQLQueryExecuteError) as e:
        fence(6, "A", [{"_key": "ok"}, {"_key": "bad key"}])
    assert e.value.error_code == 1221
    assert db.collection("repos").get("r")["last_lock_token"] == 5
    assert db.collection("code_entities").get("ok") is None


def test_commit_search_and_statistics_shapes(aql, db):
    db.create_collection("commits").insert_many([
        {"repo": "r", "commit_sha": "a", "message": "Fix Parser bug", "summary": None,
         "timestamp": 1, "changed_files": ["src/parser.py", "README"], "embedding": [0.1]},
        {"repo": "r", "commit_sha": "b", "message": "docs", "summary": "Parser notes",
         "timestamp": 2, "changed_files": ["docs/parser.py"], "embedding": None},
        {"repo": "s", "commit_sha": "c", "message": "other", "timestamp": 3,
         "changed_files": []},
    ])
    q = """FOR commit IN commits
        FILTER @repo == null OR commit.repo == @repo
        LET matched = (
            FOR f IN commit.changed_files
                FILTER f == @file_path
                    OR f == @filename
                    OR RIGHT(f, LENGTH(@filename) + 1) == CONCAT('/', @filename)
                RETURN f
        )
        FILTER LENGTH(matched) > 0
        LET msg_lower = LOWER(CONCAT_SEPARATOR(' ',
            commit.message,
            commit.summary != null ? commit.summary : ''
        ))
        LET word_hits = LENGTH(
            FOR w IN @words
                FILTER CONTAINS(msg_lower, w)
                RETURN 1
        )
        FILTER word_hits >= @min_word_matches
        SORT word_hits DESC, commit.timestamp DESC
        LIMIT @limit
        RETURN { sha: commit.commit_sha, matched_files: matched }"""
    rows = aql(q, {"repo": None, "file_path": "parser.py", "filename": "parser.py",
                   "words": ["parser", "bug"], "min_word_matches": 1, "limit": 10})
    assert rows == [{"sha": "a", "matched_files": ["src/parser.py"]},
                    {"sha": "b", "matched_files": ["docs/parser.py"]}]
    q = """LET rows = (
        FOR commit IN commits
            FILTER commit.repo == @repo
            RETURN { has_embedding: commit.embedding != null }
    )
    RETURN {
        total_commits: LENGTH(rows),
        embedded_commits: LENGTH(FOR r IN rows FILTER r.has_embedding RETURN 1)
    }"""
    assert aql(q, {"repo": "r"}) == [{"total_commits": 2, "embedded_commits": 1}]
    q = """FOR c IN commits
        FILTER c.repo == @repo
        FILTER c.commit_sha IN @commit_shas
        FILTER IS_ARRAY(c.embedding) AND LENGTH(c.embedding) > 0
        RETURN 1"""
    assert aql(q, {"repo": "r", "commit_shas": ["a", "b"]}) == [1]


def test_counting_family_shapes(aql, db):
    db.create_collection("code_entities").insert_many(
        [{"repo": "r"}, {"repo": "r"}, {"repo": ""}, {"repo": None}, {}, {"repo": 7}])
    total = aql("FOR e IN code_entities FILTER @repo == null OR e.repo == @repo "
                "COLLECT WITH COUNT INTO total RETURN total", {"repo": None})
    assert total == [6]
    rows = aql("""FOR e IN code_entities
        FILTER @repo == null OR e.repo == @repo
        LET bucket = (e.repo == null OR TO_STRING(e.repo) == "") ? "__missing__" : TO_STRING(e.repo)
        COLLECT repo = bucket WITH COUNT INTO count
        SORT repo ASC
        RETURN { repo, count }""", {"repo": None})
    assert rows == [{"repo": "__missing__", "count": 3}, {"repo": "7", "count": 1},
                    {"repo": "r", "count": 2}]


def test_orphan_sweep_and_dangling_edge_shapes(aql, db):
    db.create_collection("files").insert_many([{"_key": "f1"}, {"_key": "f2"}])
    db.create_collection("code_entities").insert({"_key": "e1"})
    fc = db.create_collection("file_contains", edge=True)
    fc.insert({"_from": "files/f1", "_to": "code_entities/e1"})
    fc.insert({"_from": "files/f9", "_to": "code_entities/e9"})
    removed = aql("""FOR f IN files
        LET has_contains = LENGTH(FOR e IN file_contains FILTER e._from == f._id LIMIT 1 RETURN 1)
        FILTER has_contains == 0
        REMOVE f IN files
        RETURN OLD._key""")
    assert removed == ["f2"]
    dangling = aql("""FOR r IN file_contains
        FILTER DOCUMENT(r._from) == null OR DOCUMENT(r._to) == null
        COLLECT WITH COUNT INTO total RETURN total""")
    assert dangling == [1]
    rows = aql("""FOR r IN file_contains
        FILTER @repo == null OR r.repo == @repo
        FILTER !HAS(r, "from_kind") OR REGEX_TEST(TO_STRING(r._from), "^[A-Za-z]:[\\\\/]")
        LIMIT @limit
        RETURN r._from""", {"repo": None, "limit": 5})
    assert len(rows) == 2


def test_results_cross_cursor_batches(db):
    coll = db.create_collection("big")
    coll.insert_many([{"_key": str(i), "n": i} for i in range(2500)])
    cursor = db.aql.execute("FOR d IN big SORT d.n RETURN d.n", batch_size=1000, count=True)
    assert cursor.count() == 2500
    assert list(cursor) == list(range(2500))
