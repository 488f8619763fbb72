"""Printable receipts."""

from shop.cart import Cart


def render_receipt(cart: Cart, discount_percent=0):
    """Lines of a receipt for the cart, with the total at the end."""
    lines = [f"{name} x{count} @ {price:.2f}" for name, (count, price) in sorted(cart.items.items())]
    lines.append(f"TOTAL {cart.total(discount_percent):.2f}")
    return "\n".join(lines)
