"""Error numbers, texts and HTTP status codes of the stand-in, as the server reports them."""

# errorNum -> (HTTP status, text). Texts follow the server's error table.
_ERRORS = {
    4: (500, "internal error"),
    10: (400, "bad parameter"),
    11: (403, "forbidden"),
    17: (400, "type error"),
    400: (400, "bad parameter"),
    401: (401, "not authorized to execute this request"),
    404: (404, "unknown path"),
    405: (405, "method not supported"),
    409: (409, "conflict"),
    412: (412, "precondition failed"),
    600: (400, "invalid JSON object"),
    1200: (409, "conflict"),
    1202: (404, "document not found"),
    1203: (404, "collection or view not found"),
    1205: (400, "illegal document identifier"),
    1207: (409, "duplicate name"),
    1208: (400, "illegal name"),
    1210: (409, "unique constraint violated"),
    1212: (404, "index not found"),
    1214: (400, "illegal index identifier"),
    1218: (400, "collection type invalid"),
    1221: (400, "illegal document key"),
    1222: (400, "unexpected document key"),
    1226: (400, "missing document key"),
    1227: (400, "invalid document type"),
    1228: (404, "database not found"),
    1229: (400, "database name invalid"),
    1230: (403, "operation only allowed in system database"),
    1233: (400, "expecting both `_from` and `_to` attributes to be defined in the edge document "
                "and have the format `<collectionName>/<vertexKey>`"),
    1235: (400, "index creation failed"),
    1501: (400, "%s"),
    1502: (400, "query is empty"),
    1504: (400, "number out of range"),
    1510: (400, "variable name '%s' has an invalid format"),
    1511: (400, "variable '%s' is assigned multiple times"),
    1512: (400, "unknown variable '%s'"),
    1540: (404, "usage of unknown function '%s()'"),
    1541: (400, "invalid number of arguments for function '%s()', "
                "expected number of arguments: minimum: %d, maximum: %d"),
    1542: (400, "invalid argument type in call to function '%s()'"),
    1543: (400, "invalid regex value"),
    1550: (400, "invalid structure of bind parameters"),
    1551: (400, "no value specified for declared bind parameter '%s'"),
    1552: (400, "bind parameter '%s' was not declared in the query"),
    1553: (400, "bind parameter '%s' has an invalid value or type"),
    1562: (400, "division by zero"),
    1563: (400, "array expected"),
    1568: (400, "collection '%s' used as expression operand"),
    1569: (400, "FAIL(%s) called"),
    1573: (400, "multi-modify query"),
    1575: (400, "query options must be readable at query compile time"),
    1579: (400, "access after data-modification by %s"),
    1593: (400, "%s"),
    1600: (404, "cursor not found"),
    1921: (400, "edge collection already used in edge def"),
    1920: (400, "multi use of edge collection in edge def"),
    1922: (400, "missing graph name"),
    1923: (400, "malformed edge definition"),
    1924: (404, "graph '%s' not found"),
    1925: (409, "graph already exists"),
    1930: (404, "edge collection not used in graph"),
    1944: (400, "edge definition collection is a document collection"),
}


class ArangoError(Exception):
    """An error the server answers with its JSON error body."""

    def __init__(self, error_num, message=None, *, code=None, args=(), extra=None):
        status, text = _ERRORS.get(error_num, (500, "internal error"))
        if message is None:
            message = text % args if args else text
        super().__init__(message)
        self.error_num = error_num
        self.code = code if code is not None else status
        self.message = message
        self.extra = extra or {}   # further attributes of the error body (a 412's _rev)

    def body(self):
        return {"error": True, "code": self.code, "errorNum": self.error_num,
                "errorMessage": self.message, **self.extra}


def error_text(error_num, *args):
    text = _ERRORS.get(error_num, (500, "internal error"))[1]
    return text % args if args else text


class QueryError(ArangoError):
    """An AQL error; its message carries the server's 'AQL: ... (while ...)' frame."""

    def __init__(self, error_num, detail=None, *, args=(), stage="while parsing", code=None):
        if detail is None:
            detail = error_text(error_num, *args)
        super().__init__(error_num, f"AQL: {detail} ({stage})", code=code)
        self.detail = detail
        self.stage = stage
