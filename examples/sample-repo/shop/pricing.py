"""Prices and discounts."""

TAX_RATE = 0.2


def with_tax(amount):
    """Amount including tax."""
    return round(amount * (1 + TAX_RATE), 2)


def apply_discount(amount, percent):
    """Amount after a percentage discount."""
    if not 0 <= percent <= 100:
        raise ValueError("discount must be between 0 and 100")
    return amount * (100 - percent) / 100
