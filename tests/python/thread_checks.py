"""Threads around a native call: many threads running the same work at once, and a counting thread
that shows whether the interpreter lock was released while a call ran."""

import threading


def run_on_threads(count, work):
    """Runs `work()` on `count` threads, released together by a barrier, and waits for them all."""
    barrier = threading.Barrier(count)

    def body():
        barrier.wait()
        work()

    threads = [threading.Thread(target=body) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def ticks_during(action):
    """How many times a thread that does nothing but count got to run while `action()` ran: in the
    thousands when the call releases the interpreter lock, a handful when it holds it."""
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)

    thread = threading.Thread(target=count)
    thread.start()
    try:
        before = len(ticks)
        action()
        return len(ticks) - before
    finally:
        stop.set()
        thread.join()
