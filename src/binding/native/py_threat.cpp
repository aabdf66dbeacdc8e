/*
 * Implements the threat-validator methods declared in the matching header. threat_new builds a
 * ThreatStream over a given catalogue and boxes it with a fresh BorrowFlag. threat_process_chunk
 * feeds it chunks with the lock released. threat_reset clears the accumulated category sets, and
 * threat_for_reading gives finalize a read-only view. Each mutating call takes the flag
 * exclusively before touching the stream, so a scan running without the lock cannot overlap a
 * reset or another scan.
 */
#include "binding/native/py_threat.hpp"

namespace vesquor::py {

PyObject* threat_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, const Signature& signature,
                     const ThreatCatalogue& catalogue) {
    PyObject* given[1];
    uint64_t num_cores = 0;
    if (!signature.parse(args, kwargs, given) || !to_count(given[0], "num_cores", num_cores)) {
        return nullptr;
    }
    Result<ThreatStream> stream = ThreatStream::build(catalogue, num_cores);
    if (!stream) {
        return raise_value_error(stream.error());
    }
    return new_instance(type, ThreatState{BorrowFlag{}, std::move(stream).value()});
}

PyObject* threat_process_chunk(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature) {
    ThreatState& state = unbox<ThreatState>(self);
    ByteView chunk;
    ExclusiveBorrow borrow = parse_and_borrow(signature, args, kwargs, "chunk", chunk, state.borrow);
    if (!borrow) {
        return nullptr;
    }
    // Checked only once the borrow is held, so no other call can change the stream between this
    // check and the scan.
    if (!state.stream.has_scanner()) {
        return raise_value_error("Scanner not initialized");
    }
    {
        GilRelease nogil;  // the borrow keeps other calls off the state; `chunk` lives in `args`
        state.stream.process_chunk(chunk);
    }
    Py_RETURN_NONE;
}

PyObject* threat_reset(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature) {
    ThreatState& state = unbox<ThreatState>(self);
    // Arguments are parsed before the borrow is taken, so a bad argument is reported even while
    // the object is busy.
    if (!signature.parse_none(args, kwargs)) {
        return nullptr;
    }
    ExclusiveBorrow borrow = ExclusiveBorrow::try_take(state.borrow);
    if (!borrow) {
        return nullptr;
    }
    // Only the sets are cleared; the stream and its scanner stay as they are, so the object can
    // take new chunks at once.
    state.stream.sets().clear();
    Py_RETURN_NONE;
}

const ThreatState* threat_for_reading(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature) {
    const ThreatState& state = unbox<ThreatState>(self);
    // check_readable fails while an exclusive borrow is held, for example during a process_chunk
    // running without the lock.
    if (!signature.parse_none(args, kwargs) || !check_readable(state.borrow)) {
        return nullptr;
    }
    return &state;
}

}  // namespace vesquor::py
