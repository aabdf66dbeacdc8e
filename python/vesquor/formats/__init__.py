"""The formats vesquor knows, one module each: how a file of the format is recognised, its layout
(read before the bytes are streamed), its members for a container, and its default policy. Each
module registers its row in `vesquor.registry` when imported; the import order below is the order
the kinds are listed in.

The layout readers take `read_at(offset, size) -> bytes`, which returns fewer bytes only at the end
of the file, and never hold more than a bounded amount of it.
"""

from __future__ import annotations

from vesquor.formats import safetensors, gguf, numpy, archive, keras, onnx, pickle, joblib, tokenizer_vocab, tokenizer_config, chat_template, torchscript, config, source, binary  # noqa: F401  (registers the rows)
from vesquor.formats.common import ReadAt, Truncated
from vesquor.formats.gguf import GGML_BLOCKS, GgufLayout, read_gguf_layout
from vesquor.formats.safetensors import SAFETENSORS_MAX_HEADER, SafeTensorsLayout, read_safetensors_layout, safetensors_layout_findings, safetensors_offset_warnings

__all__ = [
    "ReadAt",
    "Truncated",
    "GGML_BLOCKS",
    "GgufLayout",
    "read_gguf_layout",
    "SAFETENSORS_MAX_HEADER",
    "SafeTensorsLayout",
    "read_safetensors_layout",
    "safetensors_layout_findings",
    "safetensors_offset_warnings",
]
