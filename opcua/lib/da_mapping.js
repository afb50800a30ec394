"use strict";
// How DA values, qualities, result codes and time stamps become OPC UA ones. Pure functions:
// nothing here talks to a bus or a client.
const { DataType, Variant, StatusCodes } = require("node-opcua");
const dbus = require("dbus-next");

// VARTYPE codes of the values the DA server hands out.
const VT = Object.freeze({
    EMPTY: 0, I2: 2, I4: 3, R4: 4, R8: 5, DATE: 7, BSTR: 8, BOOL: 11, UI1: 17, UI2: 18, UI4: 19, ARRAY: 0x2000,
});

// DA result codes (HRESULT bits as the wire carries them).
const HR = Object.freeze({
    S_OK: 0x00000000,
    S_FALSE: 0x00000001,
    E_FAIL: 0x80004005,
    E_INVALIDARG: 0x80070057,
    DISP_E_TYPEMISMATCH: 0x80020005,
    OPC_E_INVALIDHANDLE: 0xc0040001,
    OPC_E_BADTYPE: 0xc0040004,
    OPC_E_BADRIGHTS: 0xc0040006,
    OPC_E_UNKNOWNITEMID: 0xc0040007,
    OPC_E_INVALIDITEMID: 0xc0040008,
    OPC_E_RANGE: 0xc004000b,
});

const failed = (hr) => (hr >>> 0) >= 0x80000000;

// The UA status of a DA per-item error.
function statusOfError(hr) {
    switch (hr >>> 0) {
        case HR.S_OK:
        case HR.S_FALSE:
            return StatusCodes.Good;
        case HR.OPC_E_BADRIGHTS:
            return StatusCodes.BadNotWritable;
        case HR.OPC_E_BADTYPE:
        case HR.DISP_E_TYPEMISMATCH:
            return StatusCodes.BadTypeMismatch;
        case HR.OPC_E_UNKNOWNITEMID:
        case HR.OPC_E_INVALIDITEMID:
            return StatusCodes.BadNodeIdUnknown;
        case HR.OPC_E_RANGE:
            return StatusCodes.BadOutOfRange;
        case HR.OPC_E_INVALIDHANDLE:
            return StatusCodes.BadInternalError;
        default:
            return failed(hr) ? StatusCodes.BadUnexpectedError : StatusCodes.Good;
    }
}

// DA quality word (QQSSSSLL; the limit bits are not carried) -> UA status.
function statusOfQuality(quality) {
    const q = quality & 0xfc;
    switch (q & 0xc0) {
        case 0xc0:
            return q === 0xd8 ? StatusCodes.GoodLocalOverride : StatusCodes.Good;
        case 0x40:
            switch (q) {
                case 0x44: return StatusCodes.UncertainLastUsableValue;
                case 0x50: return StatusCodes.UncertainSensorNotAccurate;
                case 0x54: return StatusCodes.UncertainEngineeringUnitsExceeded;
                case 0x58: return StatusCodes.UncertainSubNormal;
                default: return StatusCodes.Uncertain;
            }
        case 0x00:
            switch (q) {
                case 0x04: return StatusCodes.BadConfigurationError;
                case 0x08: return StatusCodes.BadNotConnected;
                case 0x0c: return StatusCodes.BadDeviceFailure;
                case 0x10: return StatusCodes.BadSensorFailure;
                case 0x14:
                case 0x18: return StatusCodes.BadNoCommunication;
                case 0x1c: return StatusCodes.BadOutOfService;
                case 0x20: return StatusCodes.BadWaitingForInitialData;
                default: return StatusCodes.Bad;
            }
        default:
            return StatusCodes.Bad;  // 0x80: not defined by DA
    }
}

// FILETIME (100 ns since 1601-01-01 UTC, a BigInt from the bus) -> Date; null for 0.
const kUnixEpochTicks = 116444736000000000n;
function dateOfFiletime(ticks) {
    const t = typeof ticks === "bigint" ? ticks : BigInt(ticks);
    if (t === 0n) return null;
    return new Date(Number((t - kUnixEpochTicks) / 10000n));
}
function filetimeOfDate(date) {
    return BigInt(date.getTime()) * 10000n + kUnixEpochTicks;
}

// The UA data type of a DA canonical type; String for anything not listed (tag texts).
function dataTypeOfVt(vt) {
    switch (vt) {
        case VT.I2: return DataType.Int16;
        case VT.I4: return DataType.Int32;
        case VT.R4: return DataType.Float;
        case VT.R8: return DataType.Double;
        case VT.DATE: return DataType.DateTime;
        case VT.BOOL: return DataType.Boolean;
        case VT.UI1: return DataType.Byte;
        case VT.UI2: return DataType.UInt16;
        case VT.UI4: return DataType.UInt32;
        default: return DataType.String;
    }
}

// OLE date (days since 1899-12-30) <-> Date.
const kOleEpochMs = Date.UTC(1899, 11, 30);
const dateOfOle = (days) => new Date(kOleEpochMs + days * 86400000);
const oleOfDate = (date) => (date.getTime() - kOleEpochMs) / 86400000;

// A wire VARIANT [vt, dbus Variant] -> UA Variant of `dataType`; null when it cannot be
// represented (the caller reports BadTypeMismatch).
function variantOfWire(wire, dataType) {
    const vt = wire[0];
    const v = wire[1] && wire[1].value;
    if (vt === VT.EMPTY) return new Variant({ dataType: DataType.Null });
    if (vt & VT.ARRAY) return null;
    let value = v;
    if (vt === VT.BOOL) value = v !== 0;
    if (vt === VT.DATE) value = dateOfOle(v);
    if (typeof value === "bigint") value = Number(value);
    try {
        switch (dataType) {
            case DataType.String:
                return new Variant({ dataType, value: value instanceof Date ? value.toISOString() : String(value) });
            case DataType.Boolean:
                return new Variant({ dataType, value: Boolean(value) });
            case DataType.DateTime:
                return value instanceof Date ? new Variant({ dataType, value }) : null;
            default:
                if (typeof value !== "number" && typeof value !== "boolean") return null;
                return new Variant({ dataType, value: Number(value) });
        }
    } catch {
        return null;
    }
}

// A UA Variant -> wire VARIANT for a tag of canonical type `vt`; null when the UA type does
// not fit the tag.
function wireOfVariant(variant, vt) {
    const v = variant.value;
    switch (vt) {
        case VT.I2: return [VT.I2, new dbus.Variant("n", v)];
        case VT.I4: return [VT.I4, new dbus.Variant("i", v)];
        case VT.R4: return [VT.R4, new dbus.Variant("d", v)];
        case VT.R8: return [VT.R8, new dbus.Variant("d", v)];
        case VT.DATE: return v instanceof Date ? [VT.DATE, new dbus.Variant("d", oleOfDate(v))] : null;
        case VT.BOOL: return [VT.BOOL, new dbus.Variant("n", v ? -1 : 0)];
        case VT.UI1: return [VT.UI1, new dbus.Variant("y", v)];
        case VT.UI2: return [VT.UI2, new dbus.Variant("q", v)];
        case VT.UI4: return [VT.UI4, new dbus.Variant("u", v)];
        default:
            return typeof v === "string" ? [VT.BSTR, new dbus.Variant("s", v)] : null;
    }
}

module.exports = {
    VT, HR, failed, statusOfError, statusOfQuality, dateOfFiletime, filetimeOfDate, dataTypeOfVt, variantOfWire,
    wireOfVariant,
};
