"""Each handset of a process starts as the first did: the servers' modules
are loaded afresh, and a stop ends every wait and every object it made."""

import threading

import pytest

import handset as hs


def monitor_once(phone, ql):
    """A monitoring period as an application runs it: StartEvent, waits on a
    thread of its own until the stop, one slide, EndEvent. Answers the
    wait the slide woke."""
    assert ql.StartEvent().pError == 0
    seen = []

    def loop():
        while len(seen) < 2:
            seen.append(ql.WaitEvent_QWERTY())
            if not seen[-1].ok:
                return

    waiter = threading.Thread(target=loop)
    waiter.start()
    phone.wait_for_key_registration(timeout=10)
    phone.slide(True)
    phone.wait_for_key_registration(timeout=10, count=2)
    assert ql.EndEvent().pError == 0
    waiter.join(10)
    assert not waiter.is_alive()
    return seen[0]


def test_two_identical_monitoring_periods_see_the_same_slide():
    before = hs.Handset.verifier_counts()
    for _ in range(2):
        with hs.Handset() as phone, phone.quillonlink() as ql:
            r = monitor_once(phone, ql)
            assert (r.ok, r.pError, r.pSlideOut) == (True, 0, 1)
    assert hs.Handset.verifier_counts() == before


def test_hivegate_counts_from_one_in_every_handset():
    for _ in range(3):
        with hs.Handset() as phone, phone.hivegate() as hg:
            assert hg.Initialize().pCount == 1
            hg.Uninitialize()


def test_a_stop_ends_a_wait_the_test_left_running():
    before = hs.Handset.verifier_counts()
    phone = hs.Handset().start()
    ql = phone.quillonlink()
    assert ql.StartEvent().pError == 0
    seen = []
    with phone.log() as log:
        waiter = threading.Thread(target=lambda: seen.append(ql.WaitEvent_QWERTY()), daemon=True)
        waiter.start()
        phone.wait_for_key_registration(timeout=10)
        phone.stop()
        waiter.join(10)
    assert not waiter.is_alive(), "the stop left the wait running"
    r = seen[0]
    assert r.hresult_name == "S_FALSE" and r.pError == 1
    texts = [line.text for line in log]
    assert any("[WaitForMultipleObjects() Failed]" in t for t in texts), texts
    # The server's own release step closed both of its events.
    assert any("[Stop listening notify] [g_hStopQuillon], Close event" in t for t in texts), texts
    assert ql.closed
    assert hs.Handset.verifier_counts() == before
    # The next handset's monitor starts from nothing.
    with hs.Handset() as again, again.quillonlink() as ql2:
        r = monitor_once(again, ql2)
        assert (r.ok, r.pSlideOut) == (True, 1)


def test_an_object_made_elsewhere_that_outlives_the_handset_is_reported():
    import ctypes

    from handset import _native, _servers

    phone = hs.Handset().start()
    ql = phone.quillonlink()
    # An object this handset did not make: a second reference to the same
    # object, as a caller of CoCreateInstance would keep it.
    addref = _servers._slot(ql._ptr, 1, _servers._ADDREF_RELEASE)
    addref(ql._ptr)
    with pytest.raises(hs.HandsetError) as failed:
        phone.stop()
    assert failed.value.name == "HANDSET_ERR_BUSY"
    assert "QuillonLink.dll" in failed.value.text and "still alive" in failed.value.text
    # Released now, the module goes at the next stop.
    release = _servers._slot(ql._ptr, 2, _servers._ADDREF_RELEASE)
    assert release(ql._ptr) == 0
    del ctypes, _native
    with hs.Handset():
        pass
    assert hs.QuillonLink.can_unload_now()
