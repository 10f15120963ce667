"""pixelcore from Python: image functions, getters, handle conversion, errors."""
import pytest

import pixelcore as pc

FORMATS = [  # format, channels, colorModel, channelSeq
    (pc.VELIMAGE_GRAY8, 1, "GRAY", "GRAY"),
    (pc.VELIMAGE_RGB24, 3, "RGB", "RGB"),
    (pc.VELIMAGE_BGR24, 3, "RGB", "BGR"),
    (pc.VELIMAGE_RGBA32, 4, "RGB", "RGBA"),
    (pc.VELIMAGE_BGRA32, 4, "RGB", "BGRA"),
    (2, 2, "", ""),
    (4, 4, "RGB", "BGRA"),
]


@pytest.fixture
def image():
    im = pc.CreateVelImage(4, 4)
    yield im
    pc.DisposeVelImage(im)


def test_constants_have_signed_values():
    expected = {
        "VELIMAGE_DEPTH_SIGN": -2147483648, "VELIMAGE_DEPTH_MASK": 2147483647,
        "VELIMAGE_DEPTH_1U": 1, "VELIMAGE_DEPTH_8U": 8, "VELIMAGE_DEPTH_16U": 16,
        "VELIMAGE_DEPTH_32F": 32, "VELIMAGE_DEPTH_8S": -2147483640,
        "VELIMAGE_DEPTH_16S": -2147483632, "VELIMAGE_DEPTH_32S": -2147483616,
        "VELIMAGE_DATA_ORDER_PIXEL": 0, "VELIMAGE_DATA_ORDER_PLANE": 1,
        "VELIMAGE_ORIGIN_TL": 0, "VELIMAGE_ORIGIN_BL": 1,
        "VELIMAGE_ALIGN_4BYTES": 4, "VELIMAGE_ALIGN_8BYTES": 8, "VELIMAGE_ALIGN_16BYTES": 16,
        "VELIMAGE_ALIGN_32BYTES": 32, "VELIMAGE_ALIGN_DWORD": 4, "VELIMAGE_ALIGN_QWORD": 8,
        "VELIMAGE_HEADER": 1, "VELIMAGE_DATA": 2, "VELIMAGE_ROI": 4, "VELIMAGE_ALL": 7,
        "VELIMAGE_GRAY8": 0x8001, "VELIMAGE_RGB24": 0x8002, "VELIMAGE_BGR24": 0x8003,
        "VELIMAGE_RGBA32": 0x8004, "VELIMAGE_BGRA32": 0x8005,
    }
    assert {k: getattr(pc, k) for k in expected} == expected


def test_default_image(image):
    assert pc.VelImage_nSize_get(image) == 144
    assert pc.VelImage_widthStep_get(image) == 12
    assert pc.VelImage_imageSize_get(image) == 48
    assert pc.VelImage2pystring(image) == bytes(48)
    assert pc.VelImage_colorModel_get(image) == "RGB"
    assert pc.VelImage_channelSeq_get(image) == "BGR"
    assert (pc.VelImage_depth_get(image), pc.VelImage_origin_get(image),
            pc.VelImage_align_get(image), pc.VelImage_dataOrder_get(image)) == (8, 0, 4, 0)
    assert (pc.VelImage_width_get(image), pc.VelImage_height_get(image)) == (4, 4)
    assert pc.VelImage_roi_get(image) is None


@pytest.mark.parametrize("fmt,channels,model,seq", FORMATS)
def test_formats_and_channel_counts(fmt, channels, model, seq):
    im = pc.CreateVelImage(3, 2, fmt, 16)
    try:
        assert pc.VelImage_nChannels_get(im) == channels
        assert pc.VelImage_depth_get(im) == (8 if fmt > 0x8000 else 16)
        assert pc.VelImage_colorModel_get(im) == model
        assert pc.VelImage_channelSeq_get(im) == seq
        assert pc.VelImage_alphaChannel_get(im) == 0
    finally:
        pc.DisposeVelImage(im)


def test_header_then_allocate_fills_low_byte():
    im = pc.CreateVelImage(4, 4, pc.VELIMAGE_GRAY8, 8, 0, 4, 0)
    assert pc.VelImage2pystring(im) == b""  # no pixels yet
    pc.AllocateVelImage(im, 1, 0x1FF)
    assert pc.VelImage2pystring(im) == b"\xff" * 16
    pc.DisposeVelImage(im, pc.VELIMAGE_DATA)
    pc.DisposeVelImage(im, pc.VELIMAGE_DATA)  # twice does nothing
    assert pc.VelImage2pystring(im) == b""
    pc.DisposeVelImage(im)


def test_gray_row_padding_is_kept():
    im = pc.CreateVelImage(3, 2, pc.VELIMAGE_GRAY8)
    assert len(pc.VelImage2pystring(im)) == 8
    pc.DisposeVelImage(im)


def test_allocate_argument_converts_like_an_int():
    for value, has_pixels in [(True, True), (False, False), (0, False), (7, True)]:
        im = pc.CreateVelImage(2, 2, pc.VELIMAGE_GRAY8, 8, 0, 4, value)
        assert (len(pc.VelImage2pystring(im)) > 0) == has_pixels
        pc.DisposeVelImage(im)
    for bad in (None, "1", 1.0):
        with pytest.raises(TypeError):
            pc.CreateVelImage(2, 2, pc.VELIMAGE_GRAY8, 8, 0, 4, bad)


def test_new_as_copies_geometry_not_pixels_or_names():
    model = pc.CreateVelImage(5, 3, pc.VELIMAGE_RGB24, 8, pc.VELIMAGE_ORIGIN_BL, 8)
    pc.pystring2VelImage(model, b"\x07" * pc.VelImage_imageSize_get(model))
    copy = pc.NewVelImageAs(model)
    gray = pc.NewVelImageAs(model, pc.VELIMAGE_GRAY8)
    try:
        assert pc.VelImage_channelSeq_get(copy) == "BGR"
        assert (pc.VelImage_width_get(copy), pc.VelImage_height_get(copy),
                pc.VelImage_align_get(copy), pc.VelImage_origin_get(copy)) == (5, 3, 8, 1)
        assert set(pc.VelImage2pystring(copy)) == {0}
        assert pc.VelImage_nChannels_get(gray) == 1
    finally:
        for im in (model, copy, gray):
            pc.DisposeVelImage(im)


def test_pystring_round_trip_and_errors(image):
    data = bytes(range(48))
    pc.pystring2VelImage(image, data)
    assert pc.VelImage2pystring(image) == data
    pc.pystring2VelImage(image, bytearray(48))
    assert pc.VelImage2pystring(image) == bytes(48)
    pc.pystring2VelImage(image, memoryview(data))
    assert pc.VelImage2pystring(image) == data
    with pytest.raises(ValueError):
        pc.pystring2VelImage(image, bytes(47))
    assert pc.VelImage2pystring(image) == data  # unchanged by the refused call
    header = pc.CreateVelImage(4, 4, pc.VELIMAGE_BGR24, 8, 0, 4, 0)
    with pytest.raises(TypeError):
        pc.pystring2VelImage(header, data)
    pc.DisposeVelImage(header)


def test_pystring_takes_numpy_arrays(image):
    np = pytest.importorskip("numpy")
    arr = np.arange(48, dtype=np.uint8).reshape(4, 12)
    pc.pystring2VelImage(image, arr)
    assert pc.VelImage2pystring(image) == arr.tobytes()


def test_roi_set_get_and_disown(image):
    roi = pc.new_VelImageROI()
    assert [getattr(pc, "VelImageROI_%s_get" % f)(roi)
            for f in ("coi", "xOffset", "yOffset", "width", "height")] == [0] * 5
    pc.VelImage_roi_set(image, roi)
    assert pc.VelImage_roi_get(image) == roi

    class Proxy:
        this = roi
        thisown = 1
    proxy = Proxy()
    pc.VelImage_roi_set(image, proxy)
    assert proxy.thisown == 0
    pc.VelImage_roi_set(image, None)
    assert pc.VelImage_roi_get(image) is None
    pc.VelImage_roi_set(None, roi)  # nothing to change
    pc.delete_VelImageROI(roi)


def test_dispose_all_releases_the_roi():
    roi = pc.new_VelImageROI()
    im = pc.CreateVelImageHeader(3, 0, 8, "RGB", "BGR", 0, 0, 4, 2, 2, roi, None)
    assert pc.VelImage_roi_get(im) == roi
    pc.AllocateVelImage(im)
    pc.DisposeVelImage(im, pc.VELIMAGE_ALL)  # pixels, ROI and record: nothing leaks


def test_create_header_fields_and_image_id():
    im = pc.CreateVelImageHeader(1, 0, pc.VELIMAGE_DEPTH_8S, "GRAY", "GRAY", 0, 1, 3, 10, 2,
                                 None, "NULL")
    assert pc.VelImage_depth_get(im) == -2147483640
    assert pc.VelImage_widthStep_get(im) == 12
    assert pc.VelImage_colorModel_get(im) == "GRAY"
    pc.DisposeVelImage(im)
    other = pc.long2HDC(5)  # a handle of any tag is taken as imageId
    im = pc.CreateVelImageHeader(1, 0, 8, "", "", 0, 0, 4, 1, 1, None, other)
    assert pc.VelImage_channelSeq_get(im) == ""
    pc.DisposeVelImage(im)
    with pytest.raises(TypeError, match="^Expected a pointer$"):
        pc.CreateVelImageHeader(1, 0, 8, "", "", 0, 0, 4, 1, 1, None, "abc")


@pytest.mark.parametrize("args", [
    (4, 4, pc.VELIMAGE_BGR24, 8, 0, 0),      # align 0
    (4, 4, pc.VELIMAGE_BGR24, 8, 0, -4),     # negative align
    (-1, 4),                                 # negative width
    (4, -1),                                 # negative height
    (4, 4, -3),                              # negative channel count
    (50000, 50000),                          # imageSize past int32
])
def test_geometry_the_core_cannot_hold_is_refused(args):
    with pytest.raises(ValueError):
        pc.CreateVelImage(*args)


def test_names_longer_than_four_bytes_are_refused():
    with pytest.raises(ValueError):
        pc.CreateVelImageHeader(3, 0, 8, "RGBXX", "BGR", 0, 0, 4, 1, 1, None, None)
    with pytest.raises(ValueError):
        pc.CreateVelImageHeader(3, 0, 8, "RGB", "B\0GR", 0, 0, 4, 1, 1, None, None)


def test_ipl_handles(image):
    ipl = pc.VelImage2IplImage(image)
    assert ipl == image.replace("_p_VelImage", "_p_IplImage")
    assert pc.VelImage_width_get(ipl) == 4
    assert pc.VelImage2pystring(ipl) == pc.VelImage2pystring(image)
    assert pc.VelImage2IplImage(None) is None
    assert pc.VelImage2IplImage(ipl) == ipl


def test_handle_format(image):
    assert image.startswith("_") and image.endswith("_p_VelImage")
    digits = image[1:17]
    assert len(digits) == 16 and set(digits) <= set("0123456789abcdef")


BAD_IMAGES = ["null", "NULL ", "", "abc", "_zz", "_1234_p_VelImage", b"_p_VelImage"]


@pytest.mark.parametrize("bad", BAD_IMAGES)
def test_bad_handle_strings_raise_the_type_error(bad):
    with pytest.raises(TypeError, match=r"^Type error\. Expected _p_VelImage$"):
        pc.VelImage_width_get(bad)


def test_malformed_address_parts(image):
    addr, tag = image[1:17], "_p_VelImage"
    # 15 digits, 17 digits, an upper-case digit, a letter past "f".
    bads = ["_" + addr[:15] + tag, "_" + addr + "0" + tag, "_" + addr[:15] + "A" + tag,
            "_" + addr[:15] + "g" + tag]
    if addr.upper() != addr:  # the address itself in capitals, where it has a letter
        bads.append("_" + addr.upper() + tag)
    for bad in bads:
        with pytest.raises(TypeError, match="Expected _p_VelImage"):
            pc.VelImage_width_get(bad)


def test_other_types_and_this_objects(image):
    roi = pc.new_VelImageROI()
    with pytest.raises(TypeError, match=r"^Type error\. Expected _p_VelImage$"):
        pc.VelImage_width_get(roi)
    with pytest.raises(TypeError, match=r"^Type error\. Expected _p_VelImageROI$"):
        pc.VelImageROI_coi_get(image)

    class Holder:
        def __init__(self, this):
            self.this = this
    assert pc.VelImage_width_get(Holder(image)) == 4
    with pytest.raises(TypeError, match="Type error"):
        pc.VelImage_width_get(Holder(5))  # not an AttributeError
    with pytest.raises(TypeError, match="Type error"):
        pc.VelImage_width_get(object())
    pc.delete_VelImageROI(roi)


@pytest.mark.parametrize("null", [None, "NULL"])
def test_null_where_a_record_is_read(null):
    for fn in (pc.VelImage_width_get, pc.VelImage_channelSeq_get, pc.VelImage_roi_get,
               pc.AllocateVelImage, pc.NewVelImageAs, pc.VelImage2pystring):
        with pytest.raises(TypeError, match="Expected _p_VelImage"):
            fn(null)
    with pytest.raises(TypeError, match="Expected _p_VelImageROI"):
        pc.VelImageROI_width_get(null)


def test_null_is_taken_by_dispose_delete_and_long2HDC():
    assert pc.DisposeVelImage(None) is None
    assert pc.DisposeVelImage("NULL") is None
    assert pc.delete_VelImage(None) is None
    assert pc.delete_VelImageROI(None) is None
    raw = pc.new_VelImage()
    assert pc.VelImage_width_get(raw) == 0
    pc.delete_VelImage(raw)
    assert pc.long2HDC(0) is not None


@pytest.mark.parametrize("call,args", [
    (pc.CreateVelImage, (1,)),
    (pc.VelImage_width_get, ()),
    (pc.new_VelImage, (1,)),
    (pc.DisposeVelImage, ("NULL", 1, 2)),
    (pc.VelImage_roi_set, ("NULL",)),
])
def test_argument_count_errors_name_the_function(call, args):
    with pytest.raises(TypeError, match=call.__name__):
        call(*args)


@pytest.mark.parametrize("call,args", [
    (pc.CreateVelImage, ("a", 1)),
    (pc.DisposeVelImage, ("NULL", "x")),
    (pc.long2HDC, (1.5,)),
    (pc.CreateVelImageHeader, (1, 0, 8, b"RGB", "BGR", 0, 0, 4, 1, 1, None, None)),
])
def test_argument_kind_errors(call, args):
    with pytest.raises(TypeError):
        call(*args)


def test_int_out_of_range_is_an_overflow_error():
    with pytest.raises(OverflowError):
        pc.CreateVelImage(2 ** 40, 1)


def test_keyword_arguments_are_not_taken():
    with pytest.raises(TypeError):
        pc.CreateVelImage(width=2, height=2)
