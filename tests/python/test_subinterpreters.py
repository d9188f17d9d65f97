"""kelvo in sub-interpreters: each interpreter that imports it has a module of
its own, so Decimal, date and datetime are those of that interpreter and are
written as in the main one. An interpreter with its own lock takes kelvo on
3.13; on 3.12, where decimal and datetime lose their C parts there, it
refuses kelvo with its own ImportError before anything of kelvo's runs. Every
case runs in a fresh process, since an interpreter that goes wrong can take
the process with it."""
import os
import subprocess
import sys
import textwrap

import pytest

# Creating and running interpreters, on each version's private module.
HELPERS = textwrap.dedent("""
    import sys
    try:
        import _interpreters as _subs

        def create(isolated):
            config = _subs.new_config("isolated" if isolated else "legacy")
            # Guards the test's meaning: isolated means a lock of its own.
            assert config.gil == ("own" if isolated else "shared"), config
            return _subs.create(config)

        def run(interpreter, code):
            failure = _subs.exec(interpreter, code)
            return None if failure is None else f"{failure.type.__name__}: {failure.msg}"
    except ImportError:
        import _xxsubinterpreters as _subs

        def create(isolated):
            if sys.version_info >= (3, 12):
                return _subs.create(isolated=isolated)
            assert not isolated
            return _subs.create()

        def run(interpreter, code):
            try:
                _subs.run_string(interpreter, code)
            except Exception as error:
                # 3.12 words it "<class 'ImportError'>: text".
                return str(error).replace("<class '", "").replace("'>", "", 1)
            return None

    def destroy(interpreter):
        _subs.destroy(interpreter)
""")

# What both interpreters write, line by line: Decimal, date and datetime as
# the adapter sees them, keywords matched against the interpreter's own
# interned names, a decode, and an argument error naming its function.
WORK = textwrap.dedent("""
    import datetime, decimal, kelvo

    class Point:
        def __init__(self):
            self.x, self.y = 1, decimal.Decimal("0.5")

    values = [decimal.Decimal("1.25"), datetime.date(2020, 1, 2),
              datetime.datetime(2020, 1, 2, 3, 4, 5), {"b": [1, 2.5], "a": None}, Point()]
    print(kelvo.dumps(values, sort_keys=True, **{"".join(["ind", "ent"]): 1}).replace("\\n", "|"))
    print(kelvo.loads(b'[1, "x", 0.3]', precise_float=True), kelvo.__version__)
    try:
        kelvo.loads(b"1", precise=True)
    except TypeError as error:
        print(error)
""")

MAIN_RESULT = None


def run_child(body):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    result = subprocess.run([sys.executable, "-c", HELPERS + textwrap.dedent(body)],
                            capture_output=True, text=True, env=env, timeout=300)
    return result


def main_lines():
    global MAIN_RESULT
    if MAIN_RESULT is None:
        result = run_child(WORK)
        assert result.returncode == 0, result.stderr
        MAIN_RESULT = result.stdout.splitlines()
        assert len(MAIN_RESULT) == 3 and MAIN_RESULT[0].startswith("[| 1.25,| 1577923200,| 1577934245,| {")
    return MAIN_RESULT


KINDS = ["legacy"] + (["isolated"] if sys.version_info >= (3, 13) else [])


@pytest.mark.parametrize("main_first", [False, True], ids=["sub-first", "main-first"])
@pytest.mark.parametrize("kind", KINDS)
def test_works_as_in_the_main_interpreter(kind, main_first):
    # The main interpreter's own work comes before the sub-interpreters'
    # and none follows: on 3.11 a Decimal made in a sub-interpreter that is
    # then destroyed leaves the main interpreter's decimal with a freed
    # object (python3.11-dbg aborts in _decimal.c at the main one's next
    # Decimal, kelvo or not).
    body = f"""
        import sys
        if {main_first}:
            exec({WORK!r})
            sys.stdout.flush()
        for _ in range(2):
            # A second interpreter after the first is gone: its own module,
            # executed anew.
            interpreter = create({kind == "isolated"})
            failure = run(interpreter, {WORK!r})
            destroy(interpreter)
            assert failure is None, failure
            sys.stdout.flush()
    """
    result = run_child(body)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == main_lines() * (3 if main_first else 2)


def test_kept_apart_between_interpreters():
    # A sub-interpreter where decimal cannot be imported still takes kelvo
    # (without Decimal), and the main interpreter's kelvo keeps its own.
    body = """
        import kelvo, decimal
        interpreter = create(False)
        failure = run(interpreter, "import sys; sys.modules['decimal'] = None; import kelvo; "
                                   "print(kelvo.dumps([1]), sys.modules['decimal'])")
        assert failure is None, failure
        sys.stdout.flush()
        print(kelvo.dumps(decimal.Decimal("2.5")))
        sys.stdout.flush()
        failure = run(interpreter, "print(kelvo.dumps([2], indent=1).replace(chr(10), '|'))")
        destroy(interpreter)
        assert failure is None, failure
    """
    result = run_child(body)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[1] None", "2.5", "[| 2|]"]


if sys.version_info >= (3, 13):

    def test_isolated_interpreters_in_parallel():
        # Interpreters with their own locks run on their threads at once;
        # each uses its own module state (its adapter records among them)
        # through values that take the adapter's general path.
        body = """
            import threading
            code = '''
            import datetime, decimal, kelvo
            class Leaf:
                def __init__(self):
                    self.a = decimal.Decimal("7")
            class Box:
                def toDict(self):
                    return {"d": decimal.Decimal("0.25"), "t": datetime.date(2001, 2, 3), "n": [Leaf()] * 3}
            def text():
                return kelvo.dumps([Box(), datetime.datetime(2001, 2, 3, 4, 5, 6)])
            '''
            exec(code)
            expected = text()
            code += f'''
            for _ in range(3000):
                assert text() == {expected!r}, text()
            '''
            failures = []
            def work():
                interpreter = create(True)
                failures.append(run(interpreter, code))
                destroy(interpreter)
            threads = [threading.Thread(target=work) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            print(expected, failures)
        """
        result = run_child(body)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            '[{"d":0.25,"t":981158400,"n":[{"a":7.0},{"a":7.0},{"a":7.0}]},981173106] [None, None, None, None]']

elif sys.version_info >= (3, 12):

    def test_isolated_interpreter_refuses_before_any_import():
        # The interpreter's own ImportError, raised before kelvo's start-up
        # could import decimal or datetime there; the main interpreter then
        # imports decimal and uses kelvo as usual (3.12.1 used to abort
        # here with "double free or corruption").
        body = """
            interpreter = create(True)
            failure = run(interpreter, '''
            import sys
            before = set(sys.modules)
            try:
                import kelvo
            except ImportError as error:
                print(type(error).__name__, error)
            print(sorted((set(sys.modules) - before) & {"decimal", "_decimal", "_pydecimal", "datetime",
                                                          "_datetime", "_pydatetime", "kelvo"}))
            ''')
            destroy(interpreter)
            assert failure is None, failure
            sys.stdout.flush()
            import decimal, kelvo
            print(kelvo.dumps([decimal.Decimal("1.5")]))
        """
        result = run_child(body)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            "ImportError module kelvo does not support loading in subinterpreters",
            "[]",
            "[1.5]",
        ]
