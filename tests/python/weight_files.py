"""Weight files of realistic content and of any size, written fast: GGUF models of Q4_0 and Q8_0
blocks, SafeTensors models of int8 weights with their scales, and of float32, bfloat16 and float16
weights, laid out as the gguf and safetensors packages write them.

Drawing and quantizing every weight of a multi-GiB file costs minutes, so each kind of tensor
data has a pool instead: one draw of real values from a seeded generator (normal with std 0.02,
or a wider spread with outliers), encoded once by the real encoder (gguf's Q4_0, Q8_0 and bf16
quantizers, numpy's float16, per-row absmax int8) and cut into granules of whole blocks or
elements. A tensor's data is written piece by piece, each piece a fresh seeded choice of
granules from the pool, gathered and written at once (PIECE bytes alive, never the whole file).
Every window of bytes inside a granule is one the encoder made; a window across two granules
joins two real ones, as neighbouring blocks join in a real file. Example, Q4_0: a granule is one
18-byte block (an fp16 scale, then 16 bytes of nibbles), so a piece is blocks of the pool in a new
order, and the nibbles and scales keep their real distribution.

The same seed writes the same bytes. `write_model_folder(root, total_bytes)` writes a folder of
four or five such files adding up to about `total_bytes`.
"""

from __future__ import annotations

import json
import struct
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO, Callable

import numpy as np

GIB = 1 << 30
MIB = 1 << 20
#: Bytes gathered and written at a time.
PIECE = 64 * MIB
#: Bytes of encoded values in each pool.
POOL_BYTES = 64 * MIB
#: Granule of the float and int8 pools: whole elements of every dtype, and a cache line.
FLOAT_GRANULE = 64
#: The spread of real transformer weights.
STD = 0.02


# ------------------------------------------------------------------------------------------------
# Values


def normal_values(rng: np.random.Generator, count: int, wide: bool = False) -> np.ndarray:
    """float32 weights: normal with std 0.02, or for a `wide` layer std 0.06 with one weight in a
    thousand an outlier up to 40 times larger (the large activations' channels of real models)."""
    values = rng.standard_normal(count, dtype=np.float32) * np.float32(STD * (3 if wide else 1))
    if wide:
        outliers = rng.integers(0, count, count // 1000)
        values[outliers] *= rng.uniform(5.0, 40.0, outliers.size).astype(np.float32)
    return values


def quantize_int8_rows(values: np.ndarray, row: int) -> tuple[np.ndarray, np.ndarray]:
    """Per-row absmax int8, as weight-only int8 checkpoints store it: (int8 weights, float32 scale
    per row), weight = int8 * scale."""
    rows = values.reshape(-1, row)
    scales = np.abs(rows).max(axis=1) / np.float32(127)
    q = np.rint(rows / np.where(scales == 0, 1, scales)[:, None]).clip(-127, 127).astype(np.int8)
    return q.reshape(-1), scales.astype(np.float32)


@dataclass
class Pool:
    """Encoded values cut into granules: `granules` is (count, granule bytes) uint8."""

    granules: np.ndarray
    #: For an int8 pool, the per-row scales its values were quantized with.
    scales: np.ndarray | None = None


def make_pool(encoding: str, seed: int, nbytes: int = POOL_BYTES, wide: bool = False) -> Pool:
    """The pool of `encoding` ("q4_0", "q8_0", "f32", "bf16", "f16", "int8"), about `nbytes`."""
    import gguf

    rng = np.random.Generator(np.random.PCG64(seed))
    if encoding in ("q4_0", "q8_0"):
        qtype = gguf.GGMLQuantizationType.Q4_0 if encoding == "q4_0" else gguf.GGMLQuantizationType.Q8_0
        block_size, type_size = gguf.GGML_QUANT_SIZES[qtype]
        blocks = nbytes // type_size
        encoded = gguf.quants.quantize(normal_values(rng, blocks * block_size, wide).reshape(blocks, block_size), qtype)
        return Pool(np.ascontiguousarray(encoded.reshape(blocks, type_size)))
    size = {"f32": 4, "bf16": 2, "f16": 2, "int8": 1}[encoding]
    count = nbytes // size // 4096 * 4096
    values = normal_values(rng, count, wide)
    scales = None
    if encoding == "f32":
        encoded = values.view(np.uint8)
    elif encoding == "bf16":
        encoded = gguf.quants.quantize(values, gguf.GGMLQuantizationType.BF16).view(np.uint8)
    elif encoding == "f16":
        encoded = values.astype(np.float16).view(np.uint8)
    else:
        q, scales = quantize_int8_rows(values, 4096)
        encoded = q.view(np.uint8)
    return Pool(encoded.reshape(-1, FLOAT_GRANULE), scales)


class Pools:
    """Each pool made once, on first use, from a seed of its own."""

    def __init__(self, seed: int, nbytes: int = POOL_BYTES):
        self.seed, self.nbytes = seed, nbytes
        self._made: dict[tuple[str, bool], Pool] = {}

    def __call__(self, encoding: str, wide: bool = False) -> Pool:
        key = (encoding, wide)
        if key not in self._made:
            self._made[key] = make_pool(encoding, self.seed * 100 + len(self._made), self.nbytes, wide)
        return self._made[key]


def write_gathered(out: BinaryIO, pool: Pool, nbytes: int, rng: np.random.Generator) -> None:
    """Writes `nbytes` (a whole number of granules) of granules chosen from `pool` by `rng`."""
    granules = pool.granules
    width = granules.shape[1]
    assert nbytes % width == 0, f"{nbytes} bytes is not a whole number of {width}-byte granules"
    buffer = np.empty((max(1, min(PIECE, nbytes) // width), width), dtype=np.uint8)
    left = nbytes // width
    while left:
        n = min(left, buffer.shape[0])
        np.take(granules, rng.integers(0, granules.shape[0], n), axis=0, out=buffer[:n])
        out.write(buffer[:n].data)
        left -= n


# ------------------------------------------------------------------------------------------------
# Models: a llama-like stack of layers, sized to a budget


@dataclass(frozen=True)
class Tensor:
    """One tensor of a model: its name, shape (outermost first), encoding and how its data is made:
    gathered from a pool (`wide` picks the pool with outliers), or, for the small ones (norms,
    scales), drawn whole by `small(rng)` as raw bytes."""

    name: str
    shape: tuple[int, ...]
    encoding: str
    wide: bool = False
    small: Callable[[np.random.Generator], bytes] | None = None

    @property
    def elements(self) -> int:
        return int(np.prod(self.shape))

    @property
    def nbytes(self) -> int:
        if self.encoding == "q4_0":
            return self.elements // 32 * 18
        if self.encoding == "q8_0":
            return self.elements // 32 * 34
        return self.elements * {"f32": 4, "bf16": 2, "f16": 2, "int8": 1}[self.encoding]


def _norm(count: int, encoding: str) -> Callable[[np.random.Generator], bytes]:
    # RMS norm weights sit near 1, not near 0.
    def draw(rng: np.random.Generator) -> bytes:
        values = (1.0 + 0.05 * rng.standard_normal(count)).astype(np.float32)
        return _encode(values, encoding)

    return draw


def _scales(count: int, pools: Pools, wide: bool) -> Callable[[np.random.Generator], bytes]:
    def draw(rng: np.random.Generator) -> bytes:
        scales = pools("int8", wide).scales
        assert scales is not None
        return scales[rng.integers(0, scales.size, count)].astype(np.float32).tobytes()

    return draw


def _encode(values: np.ndarray, encoding: str) -> bytes:
    import gguf

    if encoding == "bf16":
        return gguf.quants.quantize(values, gguf.GGMLQuantizationType.BF16).tobytes()
    return values.astype({"f32": np.float32, "f16": np.float16}[encoding]).tobytes()


def fit(budget: int, build: Callable[[int, int], list[Tensor]]) -> list[Tensor]:
    """The tensors `build(hidden, layers)` of a llama-like model of about `budget` bytes: 4096
    wide as the 7B models are, narrower where the embedding and the output would take more than
    half the budget, and as many layers as the rest holds (at least one)."""
    for hidden in (4096, 2048, 1024, 512, 256):
        fixed = sum(t.nbytes for t in build(hidden, 0))
        if 2 * fixed <= budget or hidden == 256:
            break
    per_layer = sum(t.nbytes for t in build(hidden, 1)) - fixed
    return build(hidden, max(1, round((budget - fixed) / per_layer)))


def _ffn(hidden: int) -> int:
    return (hidden * 11008 // 4096 + 255) // 256 * 256


def _layer_weights(hidden: int) -> int:
    return 4 * hidden * hidden + 3 * hidden * _ffn(hidden)


LAYER_MATRICES = (
    # (gguf name, safetensors name, shape in units of (hidden, ffn))
    ("attn_q", "self_attn.q_proj", ("h", "h")),
    ("attn_k", "self_attn.k_proj", ("h", "h")),
    ("attn_v", "self_attn.v_proj", ("h", "h")),
    ("attn_output", "self_attn.o_proj", ("h", "h")),
    ("ffn_gate", "mlp.gate_proj", ("f", "h")),
    ("ffn_up", "mlp.up_proj", ("f", "h")),
    ("ffn_down", "mlp.down_proj", ("h", "f")),
)
VOCAB = 32000


def gguf_tensors(hidden: int, layers: int, encoding: str) -> list[Tensor]:
    """The tensors of a llama-like GGUF model in `encoding` (q4_0 or q8_0): the embedding and the
    output in Q8_0 (as llama.cpp keeps them in its Q4_0 files), the layers' matrices in
    `encoding`, every fourth layer with outliers, norms in F32."""
    dims = {"h": hidden, "f": _ffn(hidden)}
    out = [Tensor("token_embd.weight", (VOCAB, hidden), "q8_0")]
    for layer in range(layers):
        out.append(Tensor(f"blk.{layer}.attn_norm.weight", (hidden,), "f32", small=_norm(hidden, "f32")))
        for name, _, shape in LAYER_MATRICES:
            out.append(Tensor(f"blk.{layer}.{name}.weight", tuple(dims[d] for d in shape), encoding, wide=layer % 4 == 3))
        out.append(Tensor(f"blk.{layer}.ffn_norm.weight", (hidden,), "f32", small=_norm(hidden, "f32")))
    out.append(Tensor("output_norm.weight", (hidden,), "f32", small=_norm(hidden, "f32")))
    out.append(Tensor("output.weight", (VOCAB, hidden), "q8_0"))
    return out


def safetensors_tensors(hidden: int, layers: int, encodings: tuple[str, ...], pools: Pools) -> list[Tensor]:
    """The tensors of a llama-like SafeTensors model whose layers take the `encodings` in turn
    ("int8" adds a float32 scale per row beside each matrix; its embedding and norms are bf16),
    every fourth layer with outliers."""
    dims = {"h": hidden, "f": _ffn(hidden)}
    first = encodings[0] if encodings[0] != "int8" else "bf16"
    out = [Tensor("model.embed_tokens.weight", (VOCAB, hidden), first)]
    for layer in range(layers):
        encoding, wide = encodings[layer % len(encodings)], layer % 4 == 3
        plain = encoding if encoding != "int8" else "bf16"
        prefix = f"model.layers.{layer}"
        out.append(Tensor(f"{prefix}.input_layernorm.weight", (hidden,), plain, small=_norm(hidden, plain)))
        for _, name, shape in LAYER_MATRICES:
            rows, cols = (dims[d] for d in shape)
            out.append(Tensor(f"{prefix}.{name}.weight", (rows, cols), encoding, wide=wide))
            if encoding == "int8":
                out.append(Tensor(f"{prefix}.{name}.weight_scale", (rows,), "f32", small=_scales(rows, pools, wide)))
        out.append(Tensor(f"{prefix}.post_attention_layernorm.weight", (hidden,), plain, small=_norm(hidden, plain)))
    out.append(Tensor("model.norm.weight", (hidden,), first, small=_norm(hidden, first)))
    out.append(Tensor("lm_head.weight", (VOCAB, hidden), first))
    return out


def _write_data(out: BinaryIO, tensor: Tensor, pools: Pools, rng: np.random.Generator) -> None:
    if tensor.small is not None:
        data = tensor.small(rng)
        assert len(data) == tensor.nbytes
        out.write(data)
    else:
        write_gathered(out, pools(tensor.encoding, tensor.wide), tensor.nbytes, rng)


# ------------------------------------------------------------------------------------------------
# GGUF


def vocabulary(size: int = VOCAB, seed: int = 0) -> tuple[list[str], list[float], list[int]]:
    """A SentencePiece-like vocabulary: (tokens, scores, token types) with the control tokens,
    the 256 byte tokens, then word pieces made of syllables, "▁" marking a word's start."""
    rng = np.random.Generator(np.random.PCG64(seed))
    # 40 syllables, one to four a piece: far more distinct pieces than any vocabulary needs.
    syllables = ["an", "er", "in", "on", "re", "th", "st", "ing", "ed", "al", "ou", "ch", "ment", "tion", "el", "ro",
                 "ly", "ver", "a", "e", "i", "o", "u", "s", "t", "n", "de", "co", "pro", "ex", "un", "ab", "im", "ist",
                 "ous", "ness", "ful", "ble", "ize", "ic"]
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    types = [2, 3, 3] + [6] * 256  # unknown, control, byte
    seen = set(tokens)
    while len(tokens) < size:
        piece = "".join(syllables[i] for i in rng.integers(0, len(syllables), rng.integers(1, 5)))
        if rng.random() < 0.6:
            piece = "\u2581" + piece
        if piece not in seen:
            seen.add(piece)
            tokens.append(piece)
            types.append(1)
    scores = [0.0] * 259 + [-float(i) for i in range(size - 259)]
    return tokens, scores, types


CHAT_TEMPLATE = (
    "{% for message in messages %}{% if message['role'] == 'user' %}{{ bos_token + '[INST] ' + message['content'] + ' [/INST]' }}"
    "{% elif message['role'] == 'assistant' %}{{ message['content'] + eos_token }}{% endif %}{% endfor %}"
)


def write_gguf(path: Path, budget: int, encoding: str, seed: int, pool_bytes: int = POOL_BYTES) -> int:
    """A llama-like GGUF model of about `budget` bytes with tensors in `encoding` (see
    gguf_tensors) and the usual model and tokenizer metadata; returns its size. The header is the
    gguf package's GGUFWriter's; the tensor data is streamed after it, each tensor aligned as the
    writer aligns it."""
    import gguf

    tensors = fit(budget, lambda hidden, layers: gguf_tensors(hidden, layers, encoding))
    hidden = tensors[0].shape[1]
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_name(f"vesquor synthetic {encoding}")
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_Q4_0 if encoding == "q4_0" else gguf.LlamaFileType.MOSTLY_Q8_0)
    writer.add_quantization_version(gguf.GGML_QUANT_VERSION)
    writer.add_context_length(4096)
    writer.add_embedding_length(hidden)
    writer.add_block_count(sum(1 for t in tensors if t.name.endswith(".attn_q.weight")))
    writer.add_feed_forward_length(_ffn(hidden))
    writer.add_head_count(hidden // 128)
    writer.add_head_count_kv(hidden // 128)
    writer.add_rope_dimension_count(128)
    writer.add_rope_freq_base(10000.0)
    writer.add_layer_norm_rms_eps(1e-5)
    tokens, scores, types = vocabulary(seed=seed)
    writer.add_tokenizer_model("llama")
    writer.add_tokenizer_pre("default")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_unk_token_id(0)
    writer.add_add_bos_token(True)
    writer.add_add_eos_token(False)
    writer.add_chat_template(CHAT_TEMPLATE)
    qtypes = {"q4_0": gguf.GGMLQuantizationType.Q4_0, "q8_0": gguf.GGMLQuantizationType.Q8_0}
    for t in tensors:
        if t.encoding in qtypes:
            block, size = gguf.GGML_QUANT_SIZES[qtypes[t.encoding]]
            byte_shape = (*t.shape[:-1], t.shape[-1] // block * size)
            writer.add_tensor_info(t.name, byte_shape, np.dtype(np.uint8), t.nbytes, raw_dtype=qtypes[t.encoding])
        else:
            writer.add_tensor_info(t.name, t.shape, np.dtype(np.float32), t.nbytes)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_ti_data_to_file()
    out = writer.fout[0]
    pools = Pools(seed, pool_bytes)
    rng = np.random.Generator(np.random.PCG64(seed))
    for t in tensors:
        writer.write_padding(out, out.tell())
        _write_data(out, t, pools, rng)
        writer.write_padding(out, t.nbytes)
    size = out.tell()
    writer.close()
    return size


# ------------------------------------------------------------------------------------------------
# SafeTensors

ST_DTYPES = {"f32": "F32", "bf16": "BF16", "f16": "F16", "int8": "I8"}
_ALIGNMENT = {"f32": 4, "bf16": 2, "f16": 2, "int8": 1}


def safetensors_header(tensors: list[Tensor], metadata: dict[str, str]) -> tuple[bytes, list[Tensor]]:
    """The 8-byte length and JSON header as the safetensors package lays them out (tensors by
    descending dtype alignment, then name; data back to back; the header padded with spaces to a
    multiple of 8), and the tensors in data order."""
    ordered = sorted(tensors, key=lambda t: (-_ALIGNMENT[t.encoding], t.name))
    entries: dict[str, object] = {"__metadata__": metadata}
    offset = 0
    for t in ordered:
        entries[t.name] = {"dtype": ST_DTYPES[t.encoding], "shape": list(t.shape), "data_offsets": [offset, offset + t.nbytes]}
        offset += t.nbytes
    header = json.dumps(entries, separators=(",", ":")).encode()
    header += b" " * (-len(header) % 8)
    return struct.pack("<Q", len(header)) + header, ordered


def write_safetensors(path: Path, budget: int, encodings: tuple[str, ...], seed: int, pool_bytes: int = POOL_BYTES) -> int:
    """A llama-like SafeTensors model of about `budget` bytes whose layers take `encodings` in
    turn; returns its size."""
    pools = Pools(seed, pool_bytes)
    tensors = fit(budget, lambda hidden, layers: safetensors_tensors(hidden, layers, encodings, pools))
    head, ordered = safetensors_header(tensors, {"format": "pt"})
    rng = np.random.Generator(np.random.PCG64(seed))
    with open(path, "wb") as out:
        out.write(head)
        for t in ordered:
            _write_data(out, t, pools, rng)
        return out.tell()


# ------------------------------------------------------------------------------------------------
# A folder


#: (file name, share of the budget, writer, encoding(s)). Each file's seed is its row's index
#: plus the folder's seed.
FOLDER = (
    ("model-q4_0.gguf", 0.25, "gguf", "q4_0"),
    ("model-q8_0.gguf", 0.25, "gguf", "q8_0"),
    ("model-int8.safetensors", 0.25, "safetensors", ("int8",)),
    ("model-00001-of-00002.safetensors", 0.125, "safetensors", ("bf16", "f16")),
    ("model-00002-of-00002.safetensors", 0.125, "safetensors", ("f32",)),
)


def write_model_folder(root: Path, total_bytes: int, seed: int = 0, pool_bytes: int = POOL_BYTES) -> dict[str, int]:
    """The FOLDER's files under `root`, about `total_bytes` together; returns each file's size."""
    root.mkdir(parents=True, exist_ok=True)
    sizes = {}
    for index, (name, share, kind, encoding) in enumerate(FOLDER):
        budget = int(total_bytes * share)
        if kind == "gguf":
            sizes[name] = write_gguf(root / name, budget, encoding, seed + index, pool_bytes)
        else:
            sizes[name] = write_safetensors(root / name, budget, encoding, seed + index, pool_bytes)
    return sizes


def write_quantized_safetensors(path: Path, nbytes: int, seed: int = 0, pool_bytes: int = POOL_BYTES) -> int:
    """One int8 SafeTensors model (weights and float32 scales) of about `nbytes`; its size."""
    return write_safetensors(path, nbytes, ("int8",), seed, pool_bytes)
