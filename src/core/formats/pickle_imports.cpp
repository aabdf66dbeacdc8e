#include "formats/pickle_imports.hpp"

#include <array>
#include <cctype>

namespace vesquor {
namespace {

// What model files written by PyTorch, NumPy, joblib and scikit-learn import when they are
// loaded. Each row is here because real files use it and loading it runs no code of the file's
// choosing: it builds a container, a tensor, an array or a class instance from data.
constexpr PickleImportRule ALLOWLIST[] = {
    // The builtin containers and scalars that protocols 0 to 2 write through REDUCE.
    {"builtins.set", "set of the pickled items"},
    {"builtins.frozenset", "frozenset of the pickled items"},
    {"builtins.slice", "slice object (indexing state)"},
    {"builtins.complex", "complex number"},
    {"builtins.bytearray", "bytearray from its content"},
    {"builtins.bytes", "bytes from its content"},
    {"builtins.range", "range object"},
    {"builtins.list", "list"},
    {"builtins.dict", "dict"},
    {"builtins.tuple", "tuple"},
    {"builtins.int", "int"},
    {"builtins.float", "float"},
    {"builtins.bool", "bool"},
    {"builtins.str", "str"},
    {"builtins.object", "base argument of copyreg._reconstructor"},
    // Protocols 0 and 1 rebuild class instances through it; the class is an import of its own.
    {"copyreg._reconstructor", "instance of a class judged on its own"},
    // Protocols below 3 write bytes as _codecs.encode(text, 'latin1').
    {"_codecs.encode", "bytes from text"},
    {"codecs.encode", "bytes from text"},
    {"collections.OrderedDict", "state dicts of every PyTorch module"},
    {"collections.defaultdict", "container; the factory is an import of its own"},
    {"collections.Counter", "container"},
    {"collections.deque", "container"},
    // Tensors and parameters of PyTorch checkpoints: storages arrive as persistent ids.
    {"torch._utils._rebuild_tensor", "tensor over a storage"},
    {"torch._utils._rebuild_tensor_v2", "tensor over a storage"},
    {"torch._utils._rebuild_tensor_v3", "tensor over a storage, with its dtype"},
    {"torch._utils._rebuild_parameter", "nn.Parameter around a tensor"},
    {"torch._utils._rebuild_parameter_with_state", "nn.Parameter with attributes"},
    {"torch._utils._rebuild_sparse_tensor", "sparse tensor from index and value tensors"},
    {"torch._utils._rebuild_nested_tensor", "nested tensor"},
    {"torch._utils._rebuild_device_tensor_from_numpy", "tensor from a NumPy array"},
    {"torch._utils._rebuild_qtensor", "quantized tensor"},
    {"torch._utils._rebuild_meta_tensor_no_storage", "meta tensor, no data"},
    {"torch._utils._rebuild_wrapper_subclass", "tensor subclass wrapper"},
    {"torch._tensor._rebuild_from_type", "tensor subclass"},
    {"torch._tensor._rebuild_from_type_v2", "tensor subclass"},
    {"torch.nn.parameter.Parameter", "parameter class"},
    {"torch.Size", "tensor shape"},
    {"torch.device", "device name"},
    // Storage classes name the element type of a persistent storage id.
    {"torch.FloatStorage", "storage type"},
    {"torch.DoubleStorage", "storage type"},
    {"torch.HalfStorage", "storage type"},
    {"torch.BFloat16Storage", "storage type"},
    {"torch.LongStorage", "storage type"},
    {"torch.IntStorage", "storage type"},
    {"torch.ShortStorage", "storage type"},
    {"torch.CharStorage", "storage type"},
    {"torch.ByteStorage", "storage type"},
    {"torch.BoolStorage", "storage type"},
    {"torch.ComplexFloatStorage", "storage type"},
    {"torch.ComplexDoubleStorage", "storage type"},
    {"torch.QUInt8Storage", "storage type"},
    {"torch.QInt8Storage", "storage type"},
    {"torch.QInt32Storage", "storage type"},
    {"torch.QUInt4x2Storage", "storage type"},
    {"torch.QUInt2x4Storage", "storage type"},
    {"torch.UntypedStorage", "storage type"},
    {"torch.storage.TypedStorage", "storage type"},
    {"torch.storage.UntypedStorage", "storage type"},
    // Dtypes, layouts and memory formats pickle as module attributes of torch.
    {"torch.float16", "dtype"},
    {"torch.float32", "dtype"},
    {"torch.float64", "dtype"},
    {"torch.bfloat16", "dtype"},
    {"torch.half", "dtype"},
    {"torch.float", "dtype"},
    {"torch.double", "dtype"},
    {"torch.complex64", "dtype"},
    {"torch.complex128", "dtype"},
    {"torch.uint8", "dtype"},
    {"torch.int8", "dtype"},
    {"torch.int16", "dtype"},
    {"torch.int32", "dtype"},
    {"torch.int64", "dtype"},
    {"torch.bool", "dtype"},
    {"torch.float8_e4m3fn", "dtype"},
    {"torch.float8_e5m2", "dtype"},
    {"torch.strided", "layout"},
    {"torch.sparse_coo", "layout"},
    {"torch.contiguous_format", "memory format"},
    {"torch.channels_last", "memory format"},
    {"torch.preserve_format", "memory format"},
    // Whole-module pickles (torch.save(model)) name the layer classes; their __setstate__ only
    // restores attributes.
    {"torch.nn.modules.*", "layer classes", true},
    // NumPy arrays, dtypes and scalars, under both the 1.x and the 2.x module names.
    {"numpy.core.multiarray._reconstruct", "empty array, filled by BUILD"},
    {"numpy._core.multiarray._reconstruct", "empty array, filled by BUILD"},
    {"numpy.core._internal._reconstruct", "empty array, filled by BUILD"},  // NumPy before 1.0
    // np.matrix, an array subclass: the class argument of _reconstruct, under its 2.x and 1.x names.
    {"numpy.matrix", "matrix class, an array subclass"},
    {"numpy.matrixlib.defmatrix.matrix", "matrix class, an array subclass"},
    {"numpy.core.multiarray.scalar", "scalar from dtype and bytes"},
    {"numpy._core.multiarray.scalar", "scalar from dtype and bytes"},
    {"numpy.core.numeric._frombuffer", "array from a buffer (protocol 5)"},
    {"numpy._core.numeric._frombuffer", "array from a buffer (protocol 5)"},
    {"numpy.ndarray", "array class"},
    {"numpy.dtype", "dtype from its type string"},
    {"numpy.ma.core._mareconstruct", "masked array"},
    {"numpy.ma.core.MaskedArray", "masked array class"},
    // TorchScript's pickles (data.pkl, constants.pkl and the .debug_pkl source maps of a
    // TorchScript archive) wrap typed lists and tensors in these builders, each of which returns
    // its argument: not the rest of torch.jit, which the denylist keeps.
    {"torch.jit._pickle.build_intlist", "typed list"},
    {"torch.jit._pickle.build_doublelist", "typed list"},
    {"torch.jit._pickle.build_boollist", "typed list"},
    {"torch.jit._pickle.build_tensorlist", "typed list"},
    {"torch.jit._pickle.build_tensor_from_id", "tensor by its id"},
    {"torch.jit._pickle.restore_type_tag", "value with its type"},
    // Random generator state of estimators (random_state_).
    {"numpy.random._pickle.__randomstate_ctor", "RandomState"},
    {"numpy.random._pickle.__bit_generator_ctor", "bit generator"},
    {"numpy.random._pickle.__generator_ctor", "Generator"},
    {"numpy.random.mtrand.RandomState", "RandomState class"},
    {"numpy.random._mt19937.MT19937", "bit generator class"},
    {"numpy.random._pcg64.PCG64", "bit generator class"},
    // joblib's stand-ins for arrays whose bytes follow in the stream.
    {"joblib.numpy_pickle.NumpyArrayWrapper", "array written beside the pickle"},
    {"joblib.numpy_pickle.NDArrayWrapper", "array in a side file (old joblib)"},
    {"joblib.numpy_pickle_compat.NDArrayWrapper", "array in a side file (old joblib)"},
    {"joblib.numpy_pickle_compat.ZNDArrayWrapper", "compressed array in a side file (old joblib)"},
    // scikit-learn estimators: classes whose state is a dict of arrays and parameters; the
    // module's functions stay off the list.
    {"sklearn.*", "estimator classes", true},
    // Small value classes that checkpoints keep among their hyperparameters.
    {"argparse.Namespace", "training arguments"},
    {"datetime.datetime", "timestamp"},
    {"datetime.date", "date"},
    {"datetime.time", "time"},
    {"datetime.timedelta", "duration"},
    {"datetime.timezone", "time zone"},
    {"pathlib.PosixPath", "path"},
    {"pathlib.WindowsPath", "path"},
    {"pathlib.PurePosixPath", "path"},
    {"pathlib.PureWindowsPath", "path"},
};

// What runs code, loads more code, or reaches the system when called during loading.
constexpr PickleImportRule DENYLIST[] = {
    {"os.system", "runs a shell command"},
    {"os.popen", "runs a shell command"},
    {"os.exec*", "replaces the process with a program"},
    {"os.spawn*", "starts a program"},
    {"os.posix_spawn*", "starts a program"},
    {"os.startfile", "opens a file with its program"},
    {"posix.system", "runs a shell command"},
    {"posix.popen", "runs a shell command"},
    {"posix.exec*", "replaces the process with a program"},
    {"posix.spawn*", "starts a program"},
    {"posix.posix_spawn*", "starts a program"},
    {"nt.system", "runs a shell command"},
    {"nt.popen", "runs a shell command"},
    {"nt.exec*", "replaces the process with a program"},
    {"nt.spawn*", "starts a program"},
    {"nt.startfile", "opens a file with its program"},
    {"subprocess", "starts programs"},
    {"_posixsubprocess", "starts programs"},
    {"pty", "starts programs on a terminal"},
    {"builtins.eval", "evaluates code"},
    {"builtins.exec", "runs code"},
    {"builtins.execfile", "runs a file of code"},
    {"builtins.compile", "compiles code"},
    {"builtins.getattr", "reaches any attribute, so any function"},
    {"builtins.setattr", "changes any attribute"},
    {"builtins.delattr", "removes any attribute"},
    {"builtins.__import__", "imports any module"},
    {"builtins.open", "opens files"},
    {"builtins.breakpoint", "starts a debugger"},
    {"builtins.input", "reads the terminal"},
    {"builtins.globals", "reaches the loader's globals"},
    {"builtins.vars", "reaches any namespace"},
    {"io.open", "opens files"},
    {"_io.open", "opens files"},
    {"io.FileIO", "opens files"},
    {"_io.FileIO", "opens files"},
    {"importlib", "imports any module"},
    {"runpy", "runs modules"},
    {"code", "runs code interactively"},
    {"codeop", "compiles code"},
    {"timeit", "runs code given as text"},
    {"pdb", "starts a debugger"},
    {"cProfile.run", "runs code given as text"},
    {"profile.run", "runs code given as text"},
    {"sys", "reaches the interpreter's state and modules"},
    {"ctypes", "calls native code"},
    {"_ctypes", "calls native code"},
    {"multiprocessing", "starts processes"},
    {"asyncio", "starts programs and connections"},
    {"socket", "opens network connections"},
    {"_socket", "opens network connections"},
    {"webbrowser", "opens a browser on a URL"},
    {"urllib.request", "fetches URLs"},
    {"http.client", "opens network connections"},
    {"ftplib", "opens network connections"},
    {"smtplib", "opens network connections"},
    {"telnetlib", "opens network connections"},
    {"requests", "fetches URLs"},
    {"shutil", "copies, moves and deletes files"},
    {"pickle", "loads another pickle"},
    {"_pickle", "loads another pickle"},
    {"marshal", "loads code objects"},
    {"dill", "loads another pickle, with code"},
    {"cloudpickle", "loads another pickle, with code"},
    {"types.FunctionType", "makes a function from a code object"},
    {"types.CodeType", "makes a code object"},
    {"types.LambdaType", "makes a function from a code object"},
    {"types.MethodType", "binds any function"},
    {"operator.attrgetter", "reaches any attribute"},
    {"operator.methodcaller", "calls any method"},
    {"functools.partial", "calls with bound arguments"},
    {"functools.partialmethod", "calls with bound arguments"},
    {"functools.reduce", "calls any function"},
    {"pkgutil", "resolves and imports any name"},
    {"joblib.load", "loads another pickle"},
    {"torch.hub", "downloads and runs code"},
    {"torch.load", "loads another pickle"},
    {"torch.serialization.load", "loads another pickle"},
    {"torch.jit", "loads and runs TorchScript"},
    {"torch.utils.collect_env", "runs commands"},
    {"torch._C._jit*", "loads and runs TorchScript"},
    {"numpy.load", "loads a file, pickles allowed"},
    {"numpy.lib.npyio.load", "loads a file, pickles allowed"},
    {"numpy.testing", "runs commands and code"},
    {"numpy.f2py", "compiles and runs code"},
    {"numpy.distutils", "compiles and runs code"},
};

// Python 2 module names that the unpickler maps to Python 3 ones (fix_imports).
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> PYTHON2_MODULES = {{
    {"__builtin__", "builtins"},
    {"exceptions", "builtins"},
    {"copy_reg", "copyreg"},
    {"cPickle", "pickle"},
    {"commands", "subprocess"},
    {"UserDict", "collections"},
    {"urllib2", "urllib.request"},
    {"httplib", "http.client"},
}};

// Python 2 names of single objects that it maps too.
struct RenamedObject {
    std::string_view module, name, new_module, new_name;
};
constexpr RenamedObject PYTHON2_NAMES[] = {
    {"__builtin__", "xrange", "builtins", "range"},      {"__builtin__", "unicode", "builtins", "str"},
    {"__builtin__", "basestring", "builtins", "str"},    {"__builtin__", "long", "builtins", "int"},
    {"__builtin__", "unichr", "builtins", "chr"},        {"__builtin__", "raw_input", "builtins", "input"},
    {"__builtin__", "reduce", "functools", "reduce"},    {"__builtin__", "intern", "sys", "intern"},
    {"UserDict", "UserDict", "collections", "UserDict"},
};

bool pattern_matches(std::string_view pattern, std::string_view path) {
    if (!pattern.empty() && pattern.back() == '*') {
        pattern.remove_suffix(1);
        if (!pattern.empty() && pattern.back() == '.') {  // "a.*": a and everything under it
            pattern.remove_suffix(1);
            return path == pattern ||
                   (path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '.');
        }
        return path.starts_with(pattern);
    }
    return path == pattern ||
           (path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '.');
}

// Paths under a denylist row that do nothing but return their argument: TorchScript's list
// builders under torch.jit. Only these exact paths; anything else under torch.jit stays denied.
constexpr std::string_view DENY_EXCEPTIONS[] = {
    "torch.jit._pickle.build_intlist",        "torch.jit._pickle.build_doublelist",
    "torch.jit._pickle.build_boollist",       "torch.jit._pickle.build_tensorlist",
    "torch.jit._pickle.build_tensor_from_id", "torch.jit._pickle.restore_type_tag",
};

bool denied(std::string_view path, std::string_view& why) {
    for (std::string_view exempt : DENY_EXCEPTIONS) {
        if (path == exempt) return false;
    }
    for (const PickleImportRule& rule : DENYLIST) {
        if (pattern_matches(rule.pattern, path)) {
            why = rule.why;
            return true;
        }
    }
    return false;
}

bool allowed_exactly(std::string_view pattern, std::string_view path) {
    if (pattern.ends_with(".*")) return pattern_matches(pattern, path);
    return path == pattern;
}

// A row for classes only: a module under the row's and a plain CapWords name, no attribute walk.
bool allowed_class(std::string_view pattern, std::string_view module, std::string_view name) {
    return pattern_matches(pattern, std::string(module) + ".x") && !name.empty() &&
           name.find('.') == std::string_view::npos && std::isupper(static_cast<unsigned char>(name[0]));
}

}  // namespace

std::span<const PickleImportRule> pickle_allowlist() { return ALLOWLIST; }
std::span<const PickleImportRule> pickle_denylist() { return DENYLIST; }

PickleJudgement judge_pickle_import(std::string_view module, std::string_view name,
                                    const std::vector<std::string>& extra_allow) {
    std::string_view mapped = module;
    for (const auto& [old_name, new_name] : PYTHON2_MODULES) {
        if (module == old_name) mapped = new_name;
    }
    for (const RenamedObject& renamed : PYTHON2_NAMES) {
        if (module == renamed.module && name == renamed.name) {
            mapped = renamed.new_module;
            name = renamed.new_name;
        }
    }
    std::string path = std::string(module) + "." + std::string(name);
    std::string mapped_path = std::string(mapped) + "." + std::string(name);
    PickleJudgement judgement;
    if (denied(path, judgement.why) || denied(mapped_path, judgement.why)) {
        judgement.verdict = PickleVerdict::deny;
        return judgement;
    }
    // A dotted name is walked attribute by attribute, so module "os.path" with name "os.system"
    // calls os.system: every tail of the name that starts after a dot is judged too.
    if (name.find('.') != std::string_view::npos) {
        for (size_t start = 0; start != std::string_view::npos;) {
            std::string_view tail = name.substr(start);
            if (denied(tail, judgement.why)) {
                judgement.verdict = PickleVerdict::deny;
                return judgement;
            }
            size_t dot = name.find('.', start);
            start = dot == std::string_view::npos ? dot : dot + 1;
        }
    }
    for (const PickleImportRule& rule : ALLOWLIST) {
        if (rule.classes_only ? allowed_class(rule.pattern, mapped, name)
                              : allowed_exactly(rule.pattern, mapped_path)) {
            judgement.verdict = PickleVerdict::allow;
            return judgement;
        }
    }
    for (const std::string& entry : extra_allow) {
        if (allowed_exactly(entry, mapped_path) || allowed_exactly(entry, path)) {
            judgement.verdict = PickleVerdict::allow;
            return judgement;
        }
    }
    return judgement;
}

}  // namespace vesquor
